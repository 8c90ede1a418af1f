/*
 * Compiles REST path templates into small stack programs and decides which query parameters a
 * route's path has already bound. CompilePathTemplate runs a Compiler once: it checks the braces
 * and cuts off the verb, splits the rest into segments, and emits the ops of each in order.
 * QueryFilter is separate and compares dotted names component by component.
 */
#include "protoschema/httprule.h"

#include <algorithm>
#include <cctype>

#include "base/fmt.h"

namespace protoschema {

namespace {

// Keeps empty pieces: "a..b" gives three, and an empty text gives one empty piece.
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

bool IsFieldPath(std::string_view p) {
  if (p.empty()) return false;
  // True at the beginning of a component, where a digit or a dot is refused; still true at the end
  // after a trailing dot.
  bool start = true;
  for (char c : p) {
    if (c == '.') {
      if (start) return false;
      start = true;
      continue;
    }
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!(alpha || (digit && !start))) return false;
    start = false;
  }
  return !start;
}

bool IsLiteral(std::string_view s) {
  if (s.empty()) return false;
  return s.find_first_of("{}*/=:") == std::string_view::npos;
}

// Good for one Run, since pat_ collects the result; the template's text must outlive it.
class Compiler {
 public:
  explicit Compiler(std::string_view tmpl) : tmpl_(tmpl) {}

  base::Result<RoutePattern> Run() {
    if (tmpl_.empty() || tmpl_[0] != '/') return Fail("must begin with \"/\"");
    std::string_view rest = tmpl_.substr(1);
    // The verb follows the last ':' outside braces after the last segment.
    size_t depth = 0, colon = std::string_view::npos;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '{') ++depth;
      if (rest[i] == '}') {
        if (depth == 0) return Fail("unbalanced \"}\"");
        --depth;
      }
      // A slash cancels an earlier colon, so just one in the last segment starts a verb. In
      // "/a:b/c" the colon stays in its segment, which Plain then refuses.
      if (rest[i] == '/' && depth == 0) colon = std::string_view::npos;
      if (rest[i] == ':' && depth == 0) colon = i;
    }
    if (depth != 0) return Fail("unbalanced \"{\"");
    if (colon != std::string_view::npos) {
      pat_.verb = std::string(rest.substr(colon + 1));
      if (!IsLiteral(pat_.verb)) return Fail("bad verb");
      rest = rest.substr(0, colon);
    }
    // Split on '/' outside braces.
    std::vector<std::string_view> segs;
    size_t start = 0;
    depth = 0;
    // The extra round at i == rest.size() closes the last segment. Depth cannot drop below zero
    // here, because the first scan proved the braces balanced.
    for (size_t i = 0; i <= rest.size(); ++i) {
      if (i < rest.size() && rest[i] == '{') ++depth;
      if (i < rest.size() && rest[i] == '}') --depth;
      if (i == rest.size() || (rest[i] == '/' && depth == 0)) {
        segs.push_back(rest.substr(start, i - start));
        start = i + 1;
      }
    }
    for (size_t i = 0; i < segs.size(); ++i) {
      std::string_view seg = segs[i];
      if (seg == "**" && i + 1 != segs.size()) return Fail("\"**\" must be the last segment");
      if (!seg.empty() && seg.front() == '{') {
        if (seg.back() != '}') return Fail("bad variable");
        // Braces balance within a segment, so one that begins with "{" and ends with "}" has at
        // least two characters to strip.
        RETURN_IF_ERROR(Variable(seg.substr(1, seg.size() - 2), i + 1 == segs.size()));
      } else {
        RETURN_IF_ERROR(Plain(seg));
      }
    }
    return pat_;
  }

 private:
  base::Error Fail(const std::string& why) const {
    return base::New("invalid path template \"" + std::string(tmpl_) + "\": " + why);
  }

  // Literals and field paths share the pool, so a text used as both gets one index.
  int Pool(std::string_view s) {
    auto it = std::find(pat_.pool.begin(), pat_.pool.end(), s);
    if (it != pat_.pool.end()) return static_cast<int>(it - pat_.pool.begin());
    pat_.pool.emplace_back(s);
    return static_cast<int>(pat_.pool.size() - 1);
  }

  base::Error Plain(std::string_view seg) {
    if (seg == "*") {
      pat_.ops.emplace_back(kPush, 0);
    } else if (seg == "**") {
      pat_.ops.emplace_back(kPushAll, 0);
    } else if (IsLiteral(seg)) {
      pat_.ops.emplace_back(kLiteral, Pool(seg));
    } else {
      return Fail("bad segment \"" + std::string(seg) + "\"");
    }
    return base::Error();
  }

  base::Error Variable(std::string_view body, bool last) {
    // Without "=" a variable matches one segment, as if written {name=*}.
    std::string_view name = body, sub = "*";
    auto eq = body.find('=');
    if (eq != std::string_view::npos) {
      name = body.substr(0, eq);
      sub = body.substr(eq + 1);
    }
    if (!IsFieldPath(name)) return Fail("bad variable name \"" + std::string(name) + "\"");
    int count = 0;
    size_t start = 0;
    for (size_t i = 0; i <= sub.size(); ++i) {
      if (i == sub.size() || sub[i] == '/') {
        std::string_view seg = sub.substr(start, i - start);
        // "**" takes the rest of the path, so it must end both the sub-pattern and the template.
        if (seg == "**" && (i != sub.size() || !last)) return Fail("\"**\" must be the last segment");
        if (seg.find_first_of("{}") != std::string_view::npos) return Fail("nested variable");
        RETURN_IF_ERROR(Plain(seg));
        ++count;
        start = i + 1;
      }
    }
    // The sub-pattern's ops are already emitted; count tells how many pushed items to join.
    pat_.ops.emplace_back(kConcat, count);
    pat_.ops.emplace_back(kCapture, Pool(name));
    return base::Error();
  }

  std::string_view tmpl_;
  RoutePattern pat_;
};

}  // namespace

base::Result<RoutePattern> CompilePathTemplate(std::string_view tmpl) { return Compiler(tmpl).Run(); }

void QueryFilter::Add(std::vector<std::string> path) {
  if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(std::move(path));
}

bool QueryFilter::Skips(std::string_view dotted) const {
  std::vector<std::string_view> parts = Split(dotted, '.');
  for (const auto& held : paths_) {
    // Compares whole components: a held "thing" skips "thing.id" but not "things". The size test
    // keeps std::equal from running past parts.
    if (held.size() <= parts.size() && std::equal(held.begin(), held.end(), parts.begin())) return true;
  }
  return false;
}

}  // namespace protoschema
