/*
 * Gives typed access to an XML tree's attributes and turns the tree into text and back. Values are
 * kept as strings: the typed setters format into Set, and the numeric getters parse what Get
 * returns. XmlWrite walks the tree through WriteNode, with Escape encoding the values. XmlParse
 * runs a recursive descent parser whose Element method fills one node and calls itself for each
 * child. The parser's methods share one cursor into the text, and a failure in any element ends
 * the whole parse.
 */
#include "standins/vboxsim/xml_lite.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "standins/vboxsim/util.h"

namespace vboxsim {

std::string XmlNode::Get(std::string_view key, std::string_view fallback) const {
  for (const auto& [k, v] : attrs) {
    // With duplicate keys, which the parser keeps, the first one wins; Set replaces that same one.
    if (k == key) return v;
  }
  return std::string(fallback);
}

bool XmlNode::Has(std::string_view key) const {
  for (const auto& kv : attrs) {
    if (kv.first == key) return true;
  }
  return false;
}

long long XmlNode::GetInt(std::string_view key, long long fallback) const {
  int64_t v;
  // A value that does not parse gives the fallback, just as an absent one does.
  return Has(key) && ParseInt64(Get(key), &v) ? v : fallback;
}

double XmlNode::GetDouble(std::string_view key, double fallback) const {
  double v;
  return Has(key) && ParseDouble(Get(key), &v) ? v : fallback;
}

bool XmlNode::GetBool(std::string_view key, bool fallback) const {
  if (!Has(key)) return fallback;
  // A present value other than "true", even "1", gives false and not the fallback.
  return Get(key) == "true";
}

XmlNode& XmlNode::Set(std::string_view key, std::string_view value) {
  for (auto& kv : attrs) {
    if (kv.first == key) {
      kv.second = std::string(value);
      return *this;
    }
  }
  attrs.emplace_back(std::string(key), std::string(value));
  return *this;
}

XmlNode& XmlNode::SetInt(std::string_view key, long long value) {
  return Set(key, std::to_string(value));
}

XmlNode& XmlNode::SetDouble(std::string_view key, double value) {
  char buf[64];
  // Keeps nine decimals, so 0.25 is stored as 0.250000000 and finer digits are rounded away.
  std::snprintf(buf, sizeof buf, "%.9f", value);
  return Set(key, buf);
}

XmlNode& XmlNode::SetBool(std::string_view key, bool value) {
  return Set(key, value ? "true" : "false");
}

// The returned reference points into the children vector. Another Add on the same node may move
// the elements, so finish with one child before adding its sibling.
XmlNode& XmlNode::Add(std::string child_name) {
  children.emplace_back(std::move(child_name));
  return children.back();
}

const XmlNode* XmlNode::Child(std::string_view child_name) const {
  for (const XmlNode& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

// The pointers refer to this node's own children and hold only until that vector changes.
std::vector<const XmlNode*> XmlNode::ChildrenNamed(std::string_view child_name) const {
  std::vector<const XmlNode*> out;
  for (const XmlNode& c : children) {
    if (c.name == child_name) out.push_back(&c);
  }
  return out;
}

namespace {

void Escape(std::string_view s, std::string* out) {
  for (char c : s) {
    // Where char is signed, UTF-8 bytes are negative and would pass the test for control
    // characters below; as unsigned they are copied unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "&#x%02x;", u);
          *out += buf;
        } else {
          *out += c;
        }
    }
  }
}

// Only attribute values are escaped. Element and attribute names go out as they are, so they must
// keep to the characters Name accepts to be read back.
void WriteNode(const XmlNode& n, int depth, std::string* out) {
  out->append(static_cast<size_t>(depth) * 2, ' ');
  *out += '<';
  *out += n.name;
  for (const auto& [k, v] : n.attrs) {
    *out += ' ';
    *out += k;
    *out += "=\"";
    Escape(v, out);
    *out += '"';
  }
  if (n.children.empty()) {
    *out += "/>\n";
    return;
  }
  *out += ">\n";
  for (const XmlNode& c : n.children) WriteNode(c, depth + 1, out);
  out->append(static_cast<size_t>(depth) * 2, ' ');
  *out += "</" + n.name + ">\n";
}

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  bool Document(XmlNode* root, std::string* error) {
    SkipMisc();
    if (!Element(root, 0)) {
      *error = error_.empty() ? "malformed document" : error_;
      return false;
    }
    SkipMisc();
    // Only one root element is allowed; a second one stops here.
    if (i_ != t_.size()) {
      *error = "trailing content";
      return false;
    }
    return true;
  }

 private:
  void SkipSpace() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) {
      i_++;
    }
  }

  // Whitespace, the declaration and comments.
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (t_.substr(i_, 2) == "<?") {
        size_t e = t_.find("?>", i_);
        // An unclosed declaration or comment runs to the end of the text, so before or inside the
        // root Element then fails.
        i_ = e == std::string_view::npos ? t_.size() : e + 2;
      } else if (t_.substr(i_, 4) == "<!--") {
        size_t e = t_.find("-->", i_);
        i_ = e == std::string_view::npos ? t_.size() : e + 3;
      } else {
        return;
      }
    }
  }

  bool Name(std::string* out) {
    size_t b = i_;
    while (i_ < t_.size()) {
      char c = t_[i_];
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
          c == ':') {
        i_++;
      } else {
        break;
      }
    }
    if (i_ == b) return false;
    *out = std::string(t_.substr(b, i_ - b));
    return true;
  }

  // Decodes the five named entities and hexadecimal references of one byte. In "a&#x0a;b" the
  // entity is "#x0a", which adds a newline, and scanning resumes at "b".
  bool Unescape(std::string_view s, std::string* out) {
    out->clear();
    for (size_t k = 0; k < s.size(); k++) {
      if (s[k] != '&') {
        *out += s[k];
        continue;
      }
      size_t e = s.find(';', k);
      if (e == std::string_view::npos) return false;
      std::string_view ent = s.substr(k + 1, e - k - 1);
      if (ent == "amp") {
        *out += '&';
      } else if (ent == "lt") {
        *out += '<';
      } else if (ent == "gt") {
        *out += '>';
      } else if (ent == "quot") {
        *out += '"';
      } else if (ent == "apos") {
        *out += '\'';
      } else if (ent.size() > 2 && ent[0] == '#' && ent[1] == 'x') {
        uint32_t v;
        if (!ParseHex32(ent.substr(2), &v) || v > 0xFF) return false;
        *out += static_cast<char>(v);
      } else {
        return false;
      }
      // Leaves k on the semicolon; the loop's increment steps past it.
      k = e;
    }
    return true;
  }

  bool Element(XmlNode* n, int depth) {
    // Bounds the recursion, and so the stack, on deeply nested input. The root has depth 0.
    if (depth > 64) {
      error_ = "nesting too deep";
      return false;
    }
    if (i_ >= t_.size() || t_[i_] != '<') return false;
    i_++;
    if (!Name(&n->name)) return false;
    for (;;) {
      SkipSpace();
      if (i_ >= t_.size()) return false;
      if (t_.substr(i_, 2) == "/>") {
        i_ += 2;
        return true;
      }
      if (t_[i_] == '>') {
        i_++;
        break;
      }
      std::string key;
      if (!Name(&key)) return false;
      SkipSpace();
      if (i_ >= t_.size() || t_[i_] != '=') return false;
      i_++;
      SkipSpace();
      // Either quote is accepted, though WriteNode emits only double ones.
      if (i_ >= t_.size() || (t_[i_] != '"' && t_[i_] != '\'')) return false;
      char q = t_[i_++];
      size_t e = t_.find(q, i_);
      if (e == std::string_view::npos) return false;
      std::string value;
      if (!Unescape(t_.substr(i_, e - i_), &value)) return false;
      n->attrs.emplace_back(std::move(key), std::move(value));
      i_ = e + 1;
    }
    for (;;) {
      SkipMisc();
      if (i_ >= t_.size()) return false;
      if (t_.substr(i_, 2) == "</") {
        i_ += 2;
        std::string end;
        if (!Name(&end) || end != n->name) return false;
        SkipSpace();
        if (i_ >= t_.size() || t_[i_] != '>') return false;
        i_++;
        return true;
      }
      if (t_[i_] != '<') return false;  // no text content in our files
      n->children.emplace_back();
      // The pointer stays valid during the call, since the recursion grows only the child's own
      // vector.
      if (!Element(&n->children.back(), depth + 1)) return false;
    }
  }

  std::string_view t_;
  // Never exceeds t_.size(), which the substr calls rely on: they throw beyond the end but give an
  // empty view exactly at it.
  size_t i_ = 0;
  std::string error_;
};

}  // namespace

std::string XmlWrite(const XmlNode& root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  WriteNode(root, 0, &out);
  return out;
}

bool XmlParse(std::string_view text, XmlNode* root, std::string* error) {
  *root = XmlNode();
  Parser p(text);
  return p.Document(root, error);
}

}  // namespace vboxsim
