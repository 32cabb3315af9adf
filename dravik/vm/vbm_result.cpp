// What a run of the tool means: the status code read from its output, and words for a result.

#include "dravik/vm/vbm_result.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/error_numbers.h"

namespace {

// Texts that the tool prints with a failing exit status although they are an answer, not a
// failure: its callers read them from the output.
constexpr std::string_view kAnswersWithFailingStatus[] = {
    "does not have any snapshots",  // "snapshot ... list" of a machine without snapshots
};

// True when the "(0x" at `pos` only repeats a process's exit code in hexadecimal ("exit code
// 1 (0x1)", as the tool says of a VM process that died), which is not a status code.
bool repeats_an_exit_code(const std::string& output, size_t pos) {
  constexpr std::string_view kExitCode = "exit code ";
  size_t digits = pos;
  if (digits == 0 || output[digits - 1] != ' ') return false;
  --digits;
  size_t end = digits;
  while (digits > 0 && output[digits - 1] >= '0' && output[digits - 1] <= '9') --digits;
  if (digits > 0 && output[digits - 1] == '-') --digits;
  return digits < end && digits >= kExitCode.size() &&
         output.compare(digits - kExitCode.size(), kExitCode.size(), kExitCode) == 0;
}

// The status code after the first "(0x" that is not an exit code's repetition: the text up to
// the next ")" read as hexadecimal, an optional "0x" first. 0 when there is none or no digit
// follows.
int parse_status_code(const std::string& output) {
  size_t pos = output.find("(0x");
  while (pos != std::string::npos && repeats_an_exit_code(output, pos)) {
    pos = output.find("(0x", pos + 1);
  }
  if (pos == std::string::npos) return 0;
  size_t i = pos + 1;
  size_t end = output.find(')', i);
  if (end == std::string::npos) end = output.size();
  if (i + 1 < end && output[i] == '0' && (output[i + 1] == 'x' || output[i + 1] == 'X')) i += 2;
  uint32_t value = 0;
  for (; i < end; ++i) {
    char c = output[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return static_cast<int>(value);
}

}  // namespace

int vbm_result_of_run(const std::string& output, bool exit_ok) {
  int code = parse_status_code(output);
  if (code) return code;
  if (exit_ok && output.find("VBoxManage: error:") == std::string::npos) return 0;
  for (std::string_view answer : kAnswersWithFailingStatus) {
    if (output.find(answer) != std::string::npos) return 0;
  }
  return VBM_FAILED_WITHOUT_CODE;
}

std::string vbm_result_text(int result) {
  switch (result) {
    case VBM_FAILED_WITHOUT_CODE:
      return "the tool failed without a status code";
    case RUN_NEEDS_CLEAN_ENVIRONMENT:
      return "VirtualBox gave no answer: a clean VM environment is needed";
    default:
      break;
  }
  // Status codes of VirtualBox, COM and XPCOM: their top four bits are 0x8 to 0xC.
  if (result <= -805306369) {
    struct STATUS_NAME {
      uint32_t code;
      const char* name;
    };
    static constexpr STATUS_NAME kNames[] = {
        {0x80BB0001, "VBOX_E_OBJECT_NOT_FOUND"},
        {0x80BB0002, "VBOX_E_INVALID_VM_STATE"},
        {0x80BB0003, "VBOX_E_VM_ERROR"},
        {0x80BB0004, "VBOX_E_FILE_ERROR"},
        {0x80BB0005, "VBOX_E_IPRT_ERROR"},
        {0x80BB0006, "VBOX_E_PDM_ERROR"},
        {0x80BB0007, "VBOX_E_INVALID_OBJECT_STATE"},
        {0x80BB0008, "VBOX_E_HOST_ERROR"},
        {0x80BB0009, "VBOX_E_NOT_SUPPORTED"},
        {0x80BB000A, "VBOX_E_XML_ERROR"},
        {0x80BB000B, "VBOX_E_INVALID_SESSION_STATE"},
        {0x80BB000C, "VBOX_E_OBJECT_IN_USE"},
        {0x80004004, "NS_ERROR_ABORT"},
        {0x80004005, "NS_ERROR_FAILURE"},
        {0x80040154, "NS_ERROR_FACTORY_NOT_REGISTERED"},
        {0x8000FFFF, "NS_ERROR_UNEXPECTED"},
        {0x80070005, "E_ACCESSDENIED"},
        {0x80070057, "E_INVALIDARG"},
        {0x80080005, "CO_E_SERVER_EXEC_FAILURE"},
        {0x800706BA, "RPC_S_SERVER_UNAVAILABLE"},
        {0x800706BE, "NS_ERROR_CALL_FAILED"},
    };
    const auto code = static_cast<uint32_t>(result);
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08X", code);
    for (const STATUS_NAME& s : kNames) {
      if (s.code == code) return std::string(s.name) + ", " + hex;
    }
    return std::string("status ") + hex;
  }
  return keldoerror(result);
}
