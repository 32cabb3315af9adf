// A minimal XML tree for the stand-in's own files (registry and machine settings): elements
// with attributes and child elements, no text content. Written and read only by vboxsim.
#ifndef STANDINS_VBOXSIM_XML_LITE_H_
#define STANDINS_VBOXSIM_XML_LITE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vboxsim {

struct XmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<XmlNode> children;

  XmlNode() = default;
  explicit XmlNode(std::string n) : name(std::move(n)) {}

  // The attribute's value, or `fallback` when it is absent.
  std::string Get(std::string_view key, std::string_view fallback = "") const;
  bool Has(std::string_view key) const;
  long long GetInt(std::string_view key, long long fallback) const;
  double GetDouble(std::string_view key, double fallback) const;
  bool GetBool(std::string_view key, bool fallback) const;
  XmlNode& Set(std::string_view key, std::string_view value);
  XmlNode& SetInt(std::string_view key, long long value);
  XmlNode& SetDouble(std::string_view key, double value);
  XmlNode& SetBool(std::string_view key, bool value);
  XmlNode& Add(std::string child_name);
  const XmlNode* Child(std::string_view child_name) const;
  std::vector<const XmlNode*> ChildrenNamed(std::string_view child_name) const;
};

std::string XmlWrite(const XmlNode& root);
// False (with a reason in *error) on anything that is not the subset XmlWrite produces.
bool XmlParse(std::string_view text, XmlNode* root, std::string* error);

}  // namespace vboxsim

#endif  // STANDINS_VBOXSIM_XML_LITE_H_
