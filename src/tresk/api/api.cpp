/*
 * Serves lookup tables that are built on first use and never destroyed, so references to them stay
 * valid through shutdown. SudoPathTable keeps its templates in the order added, beside a map of
 * their compiled patterns: Add fills both together, and Match walks the first to index the second.
 */
#include "tresk/api/api.h"

#include <re2/re2.h>

#include "base/fmt.h"

namespace tresk::api {

const std::map<std::string, PluginRuntimeType>& PluginRuntimeTypeByName() {
  static const auto* t = new std::map<std::string, PluginRuntimeType>{
      {"unsupported", PluginRuntimeTypeUnsupported},
      {"container", PluginRuntimeTypeContainer},
  };
  return *t;
}

std::optional<PluginRuntimeType> PluginRuntimeTypeString(std::string_view name) {
  const auto& t = PluginRuntimeTypeByName();
  auto it = t.find(std::string(name));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

const std::map<std::string, RenewBehavior>& RenewBehaviorByName() {
  static const auto* t = new std::map<std::string, RenewBehavior>{
      {"IgnoreErrors", RenewBehaviorIgnoreErrors},
      {"RenewDisabled", RenewBehaviorRenewDisabled},
      {"ErrorOnErrors", RenewBehaviorErrorOnErrors},
  };
  return *t;
}

std::optional<RenewBehavior> RenewBehaviorString(std::string_view name) {
  const auto& t = RenewBehaviorByName();
  auto it = t.find(std::string(name));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// Each template in order_ must have a pattern in entries_, because Match looks it up with at(). A
// bad pattern therefore returns before either is changed.
base::Error SudoPathTable::Add(std::string path_template, std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    return base::New(base::Sprintf("pattern %q of path %q does not compile: %s", pattern, path_template, re->error()));
  }
  // A template added again takes the new pattern but keeps its first place in order_ and is not
  // listed twice.
  if (entries_.find(path_template) == entries_.end()) order_.push_back(path_template);
  entries_[std::move(path_template)] = std::move(re);
  return nullptr;
}

std::optional<std::string> SudoPathTable::Match(std::string_view path) const {
  for (const std::string& t : order_) {
    // The search is unanchored, so a pattern without ^ and $ would also match inside a longer
    // path.
    if (re2::RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *entries_.at(t))) return t;
  }
  return std::nullopt;
}

const SudoPathTable& SudoPaths() {
  static const auto* t = new SudoPathTable();
  return *t;
}

}  // namespace tresk::api
