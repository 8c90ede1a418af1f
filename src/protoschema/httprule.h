// REST routes of RPC methods (the google.api.http rules of a schema): path
// templates compiled into route patterns, and the query-parameter filters of
// the bindings that read fields from the query string.
//
// A compiled pattern is a program of (op code, operand) pairs over a pool of
// texts: every literal segment and every variable's field path of the
// template, once each, in order of first appearance.
//   kLiteral (2, pool index)   a literal segment
//   kPush    (1, 0)            one path segment, any text
//   kPushAll (3, 0)            every remaining segment ("**")
//   kConcat  (4, n)            join the top n pushed items into one
//   kCapture (5, pool index)   bind the top item to the variable's field path
// A variable {a.b} compiles to (1,0) (4,1) (5,i), and {a.b=x/*} to the
// segments of its sub-pattern, (4,n) and (5,i); the text after a final ":"
// is the custom verb.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace protoschema {

enum RouteOp : int { kNop = 0, kPush = 1, kLiteral = 2, kPushAll = 3, kConcat = 4, kCapture = 5 };

struct RoutePattern {
  int version = 1;
  std::vector<std::pair<int, int>> ops;
  std::vector<std::string> pool;
  std::string verb;
};

// Compiles a path template ("/v1/things/{thing.id}:verb"). Segments are
// literals, "*", "**" or variables "{field.path}" / "{field.path=sub/pattern}".
// An invalid template (no leading "/", an empty segment, an unbalanced, empty
// or nested variable, a field path that is not dotted identifiers, "**"
// before the end) is an error naming the template.
base::Result<RoutePattern> CompilePathTemplate(std::string_view path_template);

// The request-field paths a binding's path already binds, which query
// parameters may not set again. Each path is held by its components; a
// variable naming a top-level request field is also held under the field's
// JSON name.
class QueryFilter {
 public:
  void Add(std::vector<std::string> path);
  // True when the query parameter's dotted path begins with a held path.
  bool Skips(std::string_view dotted) const;
  const std::vector<std::vector<std::string>>& Paths() const { return paths_; }

 private:
  std::vector<std::vector<std::string>> paths_;
};

}  // namespace protoschema
