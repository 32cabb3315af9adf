#include "dravik/vm/vbm_command.h"

namespace {

// Characters that no POSIX shell treats specially anywhere in a word.
bool is_shell_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

const std::string* find_value(std::string_view name, std::initializer_list<VBM_VALUE> values) {
  for (const VBM_VALUE& v : values) {
    if (v.name == name) return &v.value;
  }
  return nullptr;
}

}  // namespace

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
      if (end != std::string_view::npos) {
        const std::string* value = find_value(tmpl.substr(i + 1, end - i - 1), values);
        if (value) {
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
