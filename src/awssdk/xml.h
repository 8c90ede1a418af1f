// A small read-only XML tree over expat, enough for AWS query-protocol answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace awssdk {

struct XmlNode {
  std::string name;  // local name (namespace prefix removed)
  std::string text;  // concatenated character data directly inside the element
  std::vector<XmlNode> children;

  // The first child with the given name, or null.
  const XmlNode* Child(std::string_view n) const;
  // Follows a path of child names ("GetUserResult/User/UserName"), or null.
  const XmlNode* Find(std::string_view path) const;
  // The text at path, or "" when absent.
  std::string TextAt(std::string_view path) const;
  std::vector<const XmlNode*> ChildrenNamed(std::string_view n) const;
};

// Parses a document (at most max_bytes of input); the result is the root element.
base::Result<XmlNode> ParseXml(std::string_view doc, size_t max_bytes = 16 << 20);

}  // namespace awssdk
