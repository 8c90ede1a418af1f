// REST route patterns and query-parameter filters of HTTP-annotated methods.
//
// A path template such as "/v1/{location.project_id}/apps/{name}:verb"
// compiles into a pattern (protoschema/httprule.h).
// A query-parameter filter holds the field paths that a binding's path
// already fills, so query parameters naming them are ignored.
#pragma once

#include <google/protobuf/descriptor.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "protoschema/httprule.h"

namespace secretsschema {

// Route patterns are compiled by the shared schema support.
using protoschema::CompilePathTemplate;
using protoschema::RoutePattern;

// A set of key sequences held as a double-array trie over numbered keys.
class DoubleArray {
 public:
  DoubleArray() = default;
  explicit DoubleArray(const std::vector<std::vector<std::string>>& seqs);

  // Whether some sequence of the set is a prefix of seq (or equal to it).
  bool HasCommonPrefix(const std::vector<std::string>& seq) const;

  // The keys, numbered from 1 in order of first appearance.
  const std::vector<std::string>& Keys() const { return keys_; }
  const std::vector<int>& Base() const { return base_; }
  const std::vector<int>& Check() const { return check_; }

 private:
  int Code(const std::string& key) const;
  std::vector<std::string> keys_;
  std::vector<int> base_;
  std::vector<int> check_;
};

// One HTTP binding of a method: its verb, path template and body selector.
struct HttpBinding {
  std::string http_method;
  std::string path;
  std::string body;
  bool additional = false;
};

// The bindings of a method's google.api.http rule, main one first.
std::vector<HttpBinding> BindingsOf(const google::protobuf::MethodDescriptor* method);

// The key sequences of the query-parameter filter of one binding: every
// field path its template binds, split on dots, with a top-level field also
// entered under its JSON name when that differs. Nothing when the binding
// leaves nothing to query parameters (a "*" body, or every request field
// bound by the path): such a binding has no filter.
std::optional<std::vector<std::vector<std::string>>> FilterSequences(const google::protobuf::MethodDescriptor* method,
                                                      const HttpBinding& binding, const RoutePattern& pattern);

}  // namespace secretsschema
