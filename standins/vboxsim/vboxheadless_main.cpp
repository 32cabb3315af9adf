/*
 * Enters VmProcessMain and returns its result as exit status.
 */
#include "standins/vboxsim/vm_process.h"

int main(int argc, char** argv) { return vboxsim::VmProcessMain(argc, argv); }
