#include "tests/common/json_reader.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Builds the JSON_VALUE tree from the parser's events. `open` holds the arrays and objects
// being filled, innermost last; their addresses stay put, since only the innermost one grows.
class TREE_BUILDER : public nlohmann::json_sax<json> {
 public:
  explicit TREE_BUILDER(JSON_VALUE& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() override {
    put(JSON_VALUE::NUL);
    return true;
  }
  bool boolean(bool b) override {
    put(JSON_VALUE::BOOL).b = b;
    return true;
  }
  bool number_integer(number_integer_t n) override { return number(static_cast<double>(n)); }
  bool number_unsigned(number_unsigned_t n) override { return number(static_cast<double>(n)); }
  bool number_float(number_float_t n, const string_t&) override { return number(n); }
  bool string(string_t& s) override {
    put(JSON_VALUE::STRING).s = std::move(s);
    return true;
  }
  bool binary(binary_t&) override { return false; }  // not produced from JSON text
  bool start_object(std::size_t) override { return open(JSON_VALUE::OBJECT); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JSON_VALUE::ARRAY); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    // "[json.exception.parse_error.101] parse error at ...": the id is of no use in a test.
    std::string what = e.what();
    size_t id_end = what.find("] ");
    if (id_end != std::string::npos) what.erase(0, id_end + 2);
    error_ = what + " at offset " + std::to_string(position > 0 ? position - 1 : 0);
    return false;
  }

 private:
  // The next value: the root, the next item of the innermost array, or the member named by
  // the last key of the innermost object (replacing an earlier one of that name).
  JSON_VALUE& put(JSON_VALUE::KIND kind) {
    JSON_VALUE* v = &root_;
    if (!open_.empty()) {
      JSON_VALUE& top = *open_.back();
      v = top.kind == JSON_VALUE::ARRAY ? &top.items.emplace_back() : &top.members[key_];
      *v = JSON_VALUE();
    }
    v->kind = kind;
    return *v;
  }
  bool number(double n) {
    put(JSON_VALUE::NUMBER).n = n;
    return true;
  }
  bool open(JSON_VALUE::KIND kind) {
    open_.push_back(&put(kind));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  JSON_VALUE& root_;
  std::vector<JSON_VALUE*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

bool parse_json(const std::string& text, JSON_VALUE& out, std::string& error) {
  out = JSON_VALUE();
  TREE_BUILDER builder(out);
  if (!json::sax_parse(text, &builder)) {
    error = builder.error();
    return false;
  }
  return true;
}
