// vboxsim held to the real tool: the answers of the distribution's VirtualBox 7.2, recorded by
// tests/real_vbox/record.py into tests/vboxsim/data/real-7.2/, replayed on vboxsim with the
// profile of that build, call by call.
//
// Both sides are read alike: the recording normalised UUIDs, times, paths and the kernel
// release in the launcher's warning; here both drop the `Context:` lines (source file names and
// line numbers of the tool's build) and fold a usage text (from its "Usage" line to the next
// error line) into one line, since vboxsim prints a shorter synopsis. Everything else must
// match as the step's check says (see record.py).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/json_reader.h"
#include "tests/vboxsim/sim_fixture.h"

namespace vboxsim_test {
namespace {

namespace fs = std::filesystem;

std::string data_dir() { return std::string(DRAVIK_SOURCE_DIR) + "/tests/vboxsim/data/real-7.2"; }

std::vector<std::string> cases() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data_dir())) {
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The text both sides are compared on: without Context lines, a usage text as one line.
std::string canonical(const std::string& text) {
  std::string out;
  bool in_usage = false;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("VBoxManage: error: Context:", 0) == 0) continue;
    if (in_usage && line.rfind("VBoxManage: error:", 0) != 0) continue;
    in_usage = false;
    if (line.rfind("Usage", 0) == 0) {
      in_usage = true;
      out += "{USAGE}\n";
      continue;
    }
    out += line + "\n";
  }
  return out;
}

class Normaliser {
 public:
  Normaliser(const std::string& slot, const std::string& vbox_home, const std::string& home) {
    pairs_ = {{slot, "{SLOT}"}, {vbox_home, "{VBOXHOME}"}, {home, "{HOME}"}};
    std::sort(pairs_.begin(), pairs_.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  std::string operator()(std::string text) const {
    for (const auto& [path, name] : pairs_) {
      for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at)) {
        text.replace(at, path.size(), name);
        at += name.size();
      }
    }
    static const std::regex uuid(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z?)");
    static const std::regex headers(R"(most likely linux-headers-[^\n]*\.)");
    text = std::regex_replace(text, uuid, "{UUID}");
    text = std::regex_replace(text, stamp, "{TIME}");
    return std::regex_replace(text, headers, "most likely linux-headers-{KERNEL}.");
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The line of `key` ("key=..." or "Key: ..." with its blanks squeezed), "" when absent.
std::string key_line(const std::string& text, const std::string& key) {
  for (const std::string& line : lines_of(text)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string rest = line.substr(key.size());
    if (!(key.back() == ':' || (!rest.empty() && rest[0] == '='))) continue;
    std::string squeezed;
    for (char c : line) {
      if (c == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
      squeezed += c;
    }
    return squeezed;
  }
  return "";
}

std::string show_args(const JSON_VALUE& args) {
  std::string s = "VBoxManage";
  for (const JSON_VALUE& a : args.items) s += " '" + a.s + "'";
  return s;
}

class RealReplayTest : public VboxsimTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    VboxsimTest::SetUp();
    // The recording ran in the slot: relative names resolve there.
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    ASSERT_EQ(chdir(slot_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(cwd_.c_str()), 0);
    VboxsimTest::TearDown();
  }
  std::string cwd_;
};

TEST_P(RealReplayTest, AnswersAsTheRealTool) {
  std::string text = ReadText(data_dir() + "/" + GetParam() + ".json");
  JSON_VALUE rec;
  std::string error;
  ASSERT_TRUE(parse_json(text, rec, error)) << error;
  // The host the recording was made on: the distribution's build without its kernel driver.
  SetConfig("version = " + rec["version"].s + "\nvboxdrv = missing\nbridged = eth0\n");
  std::string user_home = dir_ + "/user";
  fs::create_directories(user_home);
  for (const auto& [name, kind] : rec["files"].members) {
    WriteText(slot_ + "/" + name, "#vboxsim-guest\nidle\n");
  }
  Normaliser norm(slot_, home_, user_home);
  std::map<std::string, std::string> env = {
      {"HOME", user_home}, {"USER", "root"}, {"LOGNAME", "root"}};
  for (const JSON_VALUE& step : rec["steps"].items) {
    std::vector<std::string> args;
    for (const JSON_VALUE& a : step["args"].items) {
      args.push_back(std::regex_replace(a.s, std::regex(R"(\{SLOT\})"), slot_));
    }
    RunResult got = Run(args, env);
    std::string what = show_args(step["args"]);
    std::string out = norm(got.out), err = norm(got.err);
    EXPECT_EQ(got.status, static_cast<int>(step["status"].n)) << what << "\n" << got.all();
    const JSON_VALUE& check = step["check"];
    if (check.kind == JSON_VALUE::STRING && check.s == "exact") {
      EXPECT_EQ(canonical(out), canonical(step["stdout"].s)) << what << " (stdout)";
      EXPECT_EQ(canonical(err), canonical(step["stderr"].s)) << what << " (stderr)";
    } else if (check.kind == JSON_VALUE::OBJECT) {
      for (const JSON_VALUE& key : check["keys"].items) {
        EXPECT_EQ(key_line(out, key.s), key_line(step["stdout"].s, key.s)) << what;
      }
      for (const JSON_VALUE& key : check["present"].items) {
        EXPECT_EQ(key_line(out, key.s).empty(), key_line(step["stdout"].s, key.s).empty())
            << what << ": " << key.s;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, RealReplayTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vboxsim_test
