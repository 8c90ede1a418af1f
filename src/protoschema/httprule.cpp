#include "protoschema/httprule.h"

#include <algorithm>
#include <cctype>

#include "base/fmt.h"

namespace protoschema {

namespace {

bool IsIdentifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool IsFieldPath(std::string_view s) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (!IsIdentifier(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

}  // namespace

base::Result<RoutePattern> CompilePathTemplate(std::string_view tmpl) {
  auto bad = [&](std::string_view why) {
    return base::Errorf("invalid path template %q: %s", std::string(tmpl), std::string(why));
  };
  if (tmpl.empty() || tmpl[0] != '/') return bad("it does not begin with \"/\"");
  RoutePattern p;
  std::string_view path = tmpl.substr(1);
  // The verb follows the last ":" that is outside every variable.
  size_t colon = path.rfind(':');
  if (colon != std::string_view::npos && path.find('}', colon) == std::string_view::npos) {
    p.verb = std::string(path.substr(colon + 1));
    if (p.verb.empty()) return bad("empty verb");
    path = path.substr(0, colon);
  }
  auto pool_index = [&p](std::string_view text) {
    auto it = std::find(p.pool.begin(), p.pool.end(), text);
    if (it != p.pool.end()) return static_cast<int>(it - p.pool.begin());
    p.pool.emplace_back(text);
    return static_cast<int>(p.pool.size() - 1);
  };
  std::vector<std::string_view> segments = Split(path, '/');
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = segments[i];
    if (seg.empty()) return bad("empty segment");
    if (seg.front() == '{') {
      if (seg.back() != '}' || seg.size() < 3) return bad("unbalanced variable");
      std::string_view field = seg.substr(1, seg.size() - 2);
      if (!IsFieldPath(field)) return bad("variable is not a field path");
      p.ops.emplace_back(kPush, 0);
      p.ops.emplace_back(kConcat, 1);
      p.ops.emplace_back(kCapture, pool_index(field));
    } else if (seg == "*") {
      p.ops.emplace_back(kPush, 0);
    } else if (seg == "**") {
      if (i + 1 != segments.size()) return bad("\"**\" before the last segment");
      p.ops.emplace_back(kPushAll, 0);
    } else {
      if (seg.find_first_of("{}*") != std::string_view::npos) return bad("unbalanced variable");
      p.ops.emplace_back(kLiteral, pool_index(seg));
    }
  }
  return p;
}

void QueryFilter::Add(std::vector<std::string> path) {
  if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(std::move(path));
}

bool QueryFilter::Skips(std::string_view dotted) const {
  std::vector<std::string_view> parts = Split(dotted, '.');
  for (const auto& held : paths_) {
    if (held.size() <= parts.size() && std::equal(held.begin(), held.end(), parts.begin())) return true;
  }
  return false;
}

}  // namespace protoschema
