/*
 * Keeps the options in a map sorted by name and writes parsed values straight into strings owned
 * by the caller, which must outlive the set. Options are bound first; Parse then walks the
 * arguments once, and Changed and Args report what it found.
 */
#include "cli/flags.h"

#include <algorithm>

#include "base/fmt.h"

namespace cli {

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // The key is copied first because name is moved into the Flag in the next statement. Binding a
  // name again replaces the earlier option.
  std::string key = name;
  flags_[key] = Flag{std::move(name), target, std::move(def), std::move(usage)};
}

bool FlagSet::Changed(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.changed;
}

// Stops at the first error. Targets set before it keep their new values, and changed marks from an
// earlier call are not reset.
base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return nullptr;
    }
    // A lone "-" is too short to be an option and counts as a plain argument.
    if (a.size() < 2 || a[0] != '-') {
      args_.push_back(a);
      continue;
    }
    if (a[1] != '-') {
      // Single-dash options are shorthands; this parser defines none.
      return base::New(base::Sprintf("unknown shorthand flag: '%c' in %s", a[1], a));
    }
    std::string_view body = std::string_view(a).substr(2);
    std::string_view name = body;
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "--a=b=c" gives name "a" and value "b=c".
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
      has_value = true;
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::New(base::Sprintf("bad flag syntax: %s", a));
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) return base::New(base::Sprintf("unknown flag: --%s", name));
    if (!has_value) {
      if (i + 1 >= args.size()) return base::New(base::Sprintf("flag needs an argument: %s", a));
      // Takes the next argument whatever it looks like, even "--config-file", and steps past it.
      value = args[++i];
    }
    *it->second.target = value;
    it->second.changed = true;
  }
  return nullptr;
}

std::string FlagSet::FlagUsages() const {
  std::vector<std::pair<std::string, const Flag*>> heads;
  size_t longest = 0;
  for (const auto& [name, f] : flags_) {
    std::string head = "      --" + name + " string";
    longest = std::max(longest, head.size());
    heads.emplace_back(std::move(head), &f);
  }
  std::string out;
  for (const auto& [head, f] : heads) {
    out += head;
    // Pads to the shared column: with a longest head of 30, the 18 characters of "--mid string"
    // and its indent get 15 blanks.
    out.append(longest + 3 - head.size(), ' ');
    out += f->usage;
    if (!f->def.empty()) out += base::Sprintf(" (default %q)", f->def);
    out += '\n';
  }
  return out;
}

}  // namespace cli
