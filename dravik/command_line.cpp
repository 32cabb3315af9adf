/*
 * Builds management commands from templates and answers the help and version options. A template
 * and its named values become both an argument vector and one line of shell text, built side by
 * side in a single pass, so that a shell reading the text arrives at the values that the vector
 * holds. The quoting helpers supply the text form of each value, depending on whether it stands
 * inside double quotes. The help answer is separate: it runs while static objects are initialised
 * and may end the process there.
 */
#include "dravik/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// "dravik --help" and "dravik --version" for a person at a terminal; the client never passes
// them. Answered before main, from the process's own command line, and only in the dravik
// program itself (the test programs that link this file keep their own options).
[[maybe_unused]] const bool kAnsweredHelp = [] {
  // readlink writes no terminating NUL, so one byte of the buffer stays free for it.
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  const char* base = std::strrchr(exe, '/');
  if (std::strcmp(base ? base + 1 : exe, "dravik") != 0) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Each argument in cmdline ends with a NUL, and empty arguments count too: "dravik\0--help\0"
  // gives two entries.
  for (size_t p = 0; p < all.size();) {
    size_t e = all.find('\0', p);
    if (e == std::string::npos) e = all.size();
    args.push_back(all.substr(p, e - p));
    p = e + 1;
  }
  if (args.size() != 2) return false;
  if (args[1] == "--version") {
    std::fputs("dravik 7.5.26108\n", stdout);
  } else if (args[1] == "--help" || args[1] == "-h") {
    std::fputs(
        "dravik 7.5.26108 - runs a task inside a VirtualBox VM for the keldo client\n"
        "\n"
        "The client starts dravik in the task's slot directory (init_data.xml, vbox_job.xml\n"
        "and the job's files there); to try a job locally use clientsim run JOBDIR.\n"
        "\n"
        "Options:\n"
        "  --trickle SECONDS  send the elapsed time as a trickle-up this often\n"
        "  --nthreads N       CPUs for the VM (instead of the client's ncpus)\n"
        "  --vmimage N        use the disk image vm_image_N.vdi\n"
        "  --register_only    create or register the VM, then stop\n"
        "  --help, --version  this text / the version\n",
        stdout);
  } else {
    return false;
  }
  // _exit flushes no stdio buffers, so text bound for a pipe would be lost without this flush.
  std::fflush(stdout);
  _exit(0);
}();

// Characters that no POSIX shell treats specially anywhere in a word.
bool is_shell_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

// The pointer refers into the caller's list and is valid only as long as that list lives. The
// first of two equal names wins.
const std::string* find_value(std::string_view name, std::initializer_list<VBM_VALUE> values) {
  for (const VBM_VALUE& v : values) {
    if (v.name == name) return &v.value;
  }
  return nullptr;
}

}  // namespace

// A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
// added and the word reopened: it's becomes 'it'\''s'. An empty value becomes '' so that it still
// counts as an argument.
std::string shell_quote(std::string_view value) {
  bool safe = !value.empty();
  for (char c : value) {
    if (!is_shell_safe(c)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(value);
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// These four characters keep a special meaning between double quotes. The caller supplies the
// surrounding quotes.
std::string shell_escape_double_quoted(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string shell_join(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) text += ' ';
    text += shell_quote(args[i]);
  }
  return text;
}

// With name "a b" and mb "64", the template modifyvm "{name}" --memory {mb} gives the arguments
// modifyvm, a b, --memory and 64, and the text modifyvm "a b" --memory 64.
VBM_COMMAND vbm_command(std::string_view tmpl, std::initializer_list<VBM_VALUE> values) {
  VBM_COMMAND command;
  std::string arg;
  bool have_arg = false;  // a quote or a placeholder makes an argument even when it is empty
  bool quoted = false;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == ' ' && !quoted) {
      if (have_arg) command.args.push_back(std::move(arg));
      arg.clear();
      have_arg = false;
      command.text += c;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      have_arg = true;
      command.text += c;
      continue;
    }
    if (c == '{') {
      size_t end = tmpl.find('}', i + 1);
      // A brace without an end, or around an unknown name, falls through and is kept as a literal
      // character.
      if (end != std::string_view::npos) {
        const std::string* value = find_value(tmpl.substr(i + 1, end - i - 1), values);
        if (value) {
          // The value joins the current argument whole: its blanks do not split it, and its quotes
          // and braces are not scanned again.
          arg += *value;
          have_arg = true;
          if (quoted) {
            command.text += shell_escape_double_quoted(*value);
          } else {
            command.text += value->empty() ? std::string("''") : shell_quote(*value);
          }
          i = end;
          continue;
        }
      }
    }
    arg += c;
    have_arg = true;
    command.text += c;
  }
  if (have_arg) command.args.push_back(std::move(arg));
  return command;
}
