// Start-up tables of the secrets product's client: the names of plugin
// runtime types and renew behaviours, and the table of privileged (sudo) API
// path templates with the patterns that match request paths of each.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace tresk::api {

using PluginRuntimeType = uint32_t;
inline constexpr PluginRuntimeType PluginRuntimeTypeUnsupported = 0;
inline constexpr PluginRuntimeType PluginRuntimeTypeContainer = 1;
// "unsupported" and "container"; names are compared exactly.
const std::map<std::string, PluginRuntimeType>& PluginRuntimeTypeByName();
std::optional<PluginRuntimeType> PluginRuntimeTypeString(std::string_view name);

using RenewBehavior = unsigned int;
inline constexpr RenewBehavior RenewBehaviorIgnoreErrors = 0;
inline constexpr RenewBehavior RenewBehaviorRenewDisabled = 1;
inline constexpr RenewBehavior RenewBehaviorErrorOnErrors = 2;
// "IgnoreErrors", "RenewDisabled" and "ErrorOnErrors".
const std::map<std::string, RenewBehavior>& RenewBehaviorByName();
std::optional<RenewBehavior> RenewBehaviorString(std::string_view name);

// Privileged path templates of the server API, each with the compiled
// pattern that matches request paths of that template. A braced word of a
// template stands for a variable piece; its pattern is the template anchored
// at both ends with each piece replaced by ".+" (several segments), "[^/]+"
// (one segment), "[\w-]+" (one segment of word characters and hyphens) or
// "(?:/.+)?" (a piece that may be absent with its slash), and ends with "/?$"
// where a trailing slash is accepted.
class SudoPathTable {
 public:
  // Adds a template with its pattern; fails when the pattern does not compile.
  base::Error Add(std::string path_template, std::string_view pattern);
  size_t size() const { return entries_.size(); }
  // The first template (in the order added) whose pattern matches path.
  std::optional<std::string> Match(std::string_view path) const;
  bool IsSudoPath(std::string_view path) const { return Match(path).has_value(); }
  const std::vector<std::string>& Templates() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<const re2::RE2>> entries_;
};

// The client's privileged path table. The product's own rows are not known to
// this code base (see the README), so the table holds none of them.
const SudoPathTable& SudoPaths();

}  // namespace tresk::api
