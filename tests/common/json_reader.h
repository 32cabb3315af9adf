// A strict little JSON reader for the tests: parses clientsim's --json output and the lines of
// vboxsim's calls log, so a test both checks that the document is valid JSON and reads its
// values.
//
// Strict (nlohmann-json's parser underneath): one value per text, surrounded only by white
// space; the text is UTF-8; strings with every JSON escape (\uXXXX as UTF-8, surrogate pairs
// joined; a lone surrogate, a raw control character or an unknown escape is an error); numbers
// in JSON's own form only; true, false, null, arrays and objects (a repeated key keeps its last
// value).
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
  // The member `key`; a null value when absent (or when this is not an object).
  const JSON_VALUE& operator[](const std::string& key) const {
    static const JSON_VALUE missing;
    auto it = members.find(key);
    return it == members.end() ? missing : it->second;
  }
  // Item i of an array. Throws std::out_of_range past the end.
  const JSON_VALUE& operator[](size_t i) const { return items.at(i); }
  bool has(const std::string& key) const { return members.count(key) != 0; }
};

// Parses text into out. False (with what went wrong and its offset in error) when text is not
// exactly one JSON value.
bool parse_json(const std::string& text, JSON_VALUE& out, std::string& error);
