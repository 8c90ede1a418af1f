// A small flag parser for commands: long options with text values
// ("--name value" or "--name=value"), flags and plain arguments in any order,
// "--" ending the options.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Binds a text option; the target is set to def at once.
  void String(std::string name, std::string* target, std::string def, std::string usage);

  // Parses args. Errors: "unknown flag: --%s", "flag needs an argument: --%s",
  // "unknown shorthand flag: 'c' in -%s".
  base::Error Parse(const std::vector<std::string>& args);

  // The plain arguments, in order.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the option was given.
  bool Changed(std::string_view name) const;

  // One line per option, sorted by name: six blanks, "--name string", blanks
  // up to a shared usage column three blanks past the longest head, the usage.
  std::string FlagUsages() const;
  const std::string& Name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    std::string* target;
    std::string def;
    std::string usage;
    bool changed = false;
  };
  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace cli
