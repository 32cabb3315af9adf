/*
 * Enters VBoxManageMain and returns its result as exit status.
 */
#include "standins/vboxsim/commands.h"

int main(int argc, char** argv) { return vboxsim::VBoxManageMain(argc, argv); }
