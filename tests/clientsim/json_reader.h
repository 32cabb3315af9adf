// A strict little JSON reader for the tests: parses clientsim's --json output, so a test
// both checks that the document is valid JSON and reads its values.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct JSON_VALUE {
  enum KIND { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<JSON_VALUE> items;
  std::map<std::string, JSON_VALUE> members;

  bool is_null() const { return kind == NUL; }
  const JSON_VALUE& operator[](const std::string& key) const {
    static const JSON_VALUE missing;
    auto it = members.find(key);
    return it == members.end() ? missing : it->second;
  }
  const JSON_VALUE& operator[](size_t i) const { return items.at(i); }
  bool has(const std::string& key) const { return members.count(key) != 0; }
};

// False (with the offset of the error in error) when text is not one JSON value.
bool parse_json(const std::string& text, JSON_VALUE& out, std::string& error);
