/*
 * Reads HTTP annotations into bindings and works out which request fields a binding's path already
 * fills. BindingsOf lists the bindings of a method; FilterSequences takes one of them with the
 * compiled pattern of its path and returns key sequences; a DoubleArray built from these answers
 * prefix queries. The pattern must come from the same binding, since its captures are looked up in
 * the method's request type.
 */
#include "secrets-schema/routes.h"

#include <google/api/annotations.pb.h>

#include <algorithm>
#include <map>
#include <set>

namespace secretsschema {

// From state s, key code c leads to t = base[s] + c, valid only if check[t] == s. For {a,b} and
// {c} the codes are a=1, b=2, c=3; the root gets base 1, so "a" is state 2 and "c" is state 4.
DoubleArray::DoubleArray(const std::vector<std::vector<std::string>>& seqs) {
  // Number the keys in order of first appearance (code 0 ends a sequence).
  for (const auto& seq : seqs) {
    for (const auto& k : seq) {
      if (std::find(keys_.begin(), keys_.end(), k) == keys_.end()) keys_.push_back(k);
    }
  }
  // A plain trie first, then each node's children placed at base + code.
  struct Node {
    std::map<int, int> children;  // code -> node
  };
  std::vector<Node> trie(1);
  for (const auto& seq : seqs) {
    int n = 0;
    for (const auto& k : seq) {
      int c = Code(k);
      auto it = trie[static_cast<size_t>(n)].children.find(c);
      if (it == trie[static_cast<size_t>(n)].children.end()) {
        trie.push_back({});
        int child = static_cast<int>(trie.size() - 1);
        trie[static_cast<size_t>(n)].children[c] = child;
        n = child;
      } else {
        n = it->second;
      }
    }
    if (!trie[static_cast<size_t>(n)].children.count(0)) {
      trie.push_back({});
      trie[static_cast<size_t>(n)].children[0] = static_cast<int>(trie.size() - 1);
    }
  }
  base_.assign(1, 0);
  check_.assign(1, 0);  // the root
  std::vector<std::pair<int, int>> queue = {{0, 0}};  // (trie node, state)
  for (size_t q = 0; q < queue.size(); ++q) {
    // Copied, not referenced, because emplace_back below may move the queue's storage.
    auto [node, state] = queue[q];
    const auto& kids = trie[static_cast<size_t>(node)].children;
    if (kids.empty()) continue;
    int b = 1;
    // Starts at 1 because base 0 means "no children" and slot 0 is the root's. The search ends
    // because slots past the end of check_ are free.
    for (;; ++b) {
      bool fits = true;
      for (const auto& [c, unused] : kids) {
        size_t t = static_cast<size_t>(b + c);
        if (t < check_.size() && check_[t] != -1) {
          fits = false;
          break;
        }
      }
      if (fits) break;
    }
    base_[static_cast<size_t>(state)] = b;
    for (const auto& [c, child] : kids) {
      size_t t = static_cast<size_t>(b + c);
      if (t >= check_.size()) {
        check_.resize(t + 1, -1);
        base_.resize(t + 1, 0);
      }
      check_[t] = state;
      queue.emplace_back(child, static_cast<int>(t));
    }
  }
}

int DoubleArray::Code(const std::string& key) const {
  auto it = std::find(keys_.begin(), keys_.end(), key);
  return it == keys_.end() ? -1 : static_cast<int>(it - keys_.begin()) + 1;
}

bool DoubleArray::HasCommonPrefix(const std::vector<std::string>& seq) const {
  if (base_.empty()) return false;
  size_t s = 0;
  auto ends_here = [&](size_t st) {
    size_t t = static_cast<size_t>(base_[st]);
    return base_[st] > 0 && t < check_.size() && check_[t] == static_cast<int>(st);
  };
  for (const auto& k : seq) {
    // Tested before each step, so a stored {location} matches {location, project_id}.
    if (ends_here(s)) return true;
    int c = Code(k);
    if (c < 0 || base_[s] <= 0) return false;
    size_t t = static_cast<size_t>(base_[s] + c);
    // The slot may belong to another parent. In the constructor's example, "c" then "a" gives 1 +
    // 1 = 2, but check[2] is the root, so there is no match.
    if (t >= check_.size() || check_[t] != static_cast<int>(s)) return false;
    s = t;
  }
  return ends_here(s);
}

std::vector<HttpBinding> BindingsOf(const google::protobuf::MethodDescriptor* method) {
  std::vector<HttpBinding> out;
  if (!method->options().HasExtension(google::api::http)) return out;
  auto one = [&](const google::api::HttpRule& r, bool additional) {
    HttpBinding b;
    switch (r.pattern_case()) {
      case google::api::HttpRule::kGet:
        b = {"GET", r.get(), r.body(), additional};
        break;
      case google::api::HttpRule::kPut:
        b = {"PUT", r.put(), r.body(), additional};
        break;
      case google::api::HttpRule::kPost:
        b = {"POST", r.post(), r.body(), additional};
        break;
      case google::api::HttpRule::kDelete:
        b = {"DELETE", r.delete_(), r.body(), additional};
        break;
      case google::api::HttpRule::kPatch:
        b = {"PATCH", r.patch(), r.body(), additional};
        break;
      case google::api::HttpRule::kCustom:
        b = {r.custom().kind(), r.custom().path(), r.body(), additional};
        break;
      default:
        // A rule with no pattern set adds no binding.
        return;
    }
    out.push_back(std::move(b));
  };
  const auto& rule = method->options().GetExtension(google::api::http);
  one(rule, false);
  for (const auto& extra : rule.additional_bindings()) one(extra, true);
  return out;
}

std::optional<std::vector<std::vector<std::string>>> FilterSequences(
    const google::protobuf::MethodDescriptor* method, const HttpBinding& binding, const RoutePattern& pattern) {
  if (binding.body == "*") return std::nullopt;
  // The field paths the template captures, in the order of its variables.
  std::vector<std::string> paths;
  for (const auto& [op, operand] : pattern.ops) {
    if (op == protoschema::kCapture) paths.push_back(pattern.pool[static_cast<size_t>(operand)]);
  }
  // Request fields left for query parameters: those no variable or body fills whole.
  const auto* req = method->input_type();
  std::set<std::string> left;
  for (int i = 0; i < req->field_count(); ++i) left.insert(req->field(i)->name());
  // Only whole top-level fields drop out: "name" is removed, while "location.project_id" matches
  // nothing here, so location stays open to query parameters.
  for (const auto& p : paths) left.erase(p);
  if (!binding.body.empty()) left.erase(binding.body);
  if (left.empty()) return std::nullopt;

  std::vector<std::vector<std::string>> seqs;
  for (const auto& p : paths) {
    std::vector<std::string> seq;
    size_t start = 0;
    for (size_t i = 0; i <= p.size(); ++i) {
      // The extra turn at the end of the string emits the last piece, so "location.project_id"
      // gives {location, project_id}.
      if (i == p.size() || p[i] == '.') {
        seq.push_back(p.substr(start, i - start));
        start = i + 1;
      }
    }
    seqs.push_back(seq);
    if (seq.size() == 1) {
      const auto* f = req->FindFieldByName(seq[0]);
      if (f && f->json_name() != f->name()) seqs.push_back({f->json_name()});
    }
  }
  // Without captures this is an empty list, not nullopt: a filter exists but blocks nothing.
  return seqs;
}

}  // namespace secretsschema
