/*
 * Generates random passwords and builds usernames from a small text template. Both generators fill
 * in defaults first and then apply the caller's options in order, so a later option replaces an
 * earlier one. For a username, the parser turns the template into a list of text pieces and
 * pipelines, and the executor runs the pipelines in sequence with the given name as ".", joining
 * the results into one string. Parser and executor share the function table by reference, which
 * lets names be resolved while parsing and called later without a further check.
 */
#include "credentialprovider/sdk/helpers/random/random.h"

#include <cctype>

#include "base/fmt.h"
#include "base/redact.h"
#include "base62/base62.h"
#include "uuid/uuid.h"

namespace credentialprovider::sdk::helpers::random {

// Returned by GenerateUsername before the options or the template are looked at.
const base::Error ErrEmptyName = base::New("name cannot be empty");

// Only the pointer is kept, so the source must stay alive until the password has been generated.
PasswordOption WithRandomSource(base::Reader* source) {
  return [source](PasswordOptions& o) { o.rnd = source; };
}

// The option copies the shared pointer each time it is applied, so it can be used for several
// calls, which then share one generator. A null generator makes GeneratePassword return an error.
PasswordOption WithStringGenerator(std::shared_ptr<randomstring::StringGenerator> gen) {
  return [gen = std::move(gen)](PasswordOptions& o) { o.stringGenerator = gen; };
}

// Starts from 64 characters and the default rules. An option that supplies its own generator
// replaces both, as length and rules belong to the generator object.
base::Result<std::string> GeneratePassword(const base::Context& ctx, const std::vector<PasswordOption>& opts) {
  PasswordOptions o;
  o.rnd = &uuid::RandReader();
  o.stringGenerator = std::make_shared<randomstring::StringGenerator>();
  o.stringGenerator->Length = 64;
  o.stringGenerator->Rules = randomstring::DefaultStringGenerator().Rules;
  for (const auto& opt : opts) opt(o);
  // An option may have set the generator to null, so this check has to follow the loop.
  if (!o.stringGenerator) return base::Errorf("error generating password: %w", base::New("no string generator"));
  auto r = o.stringGenerator->Generate(ctx, o.rnd);
  if (!r.ok()) return base::Errorf("error generating password: %w", r.error());
  // A secret of the work under ctx from the moment it exists.
  base::AddSecret(ctx, *r);
  return r;
}

UsernameOption WithTemplate(std::string text) {
  return [text = std::move(text)](UsernameOptions& o) { o.templateString = text; };
}

// Options run after the built-in functions are registered, so the name "random" or "truncate"
// replaces the built-in one. A function registered as "printf" is not reached, because that name
// is dispatched first.
UsernameOption WithTemplateFunc(std::string name, TemplateFunc fn) {
  return [name = std::move(name), fn = std::move(fn)](UsernameOptions& o) { o.funcs[name] = fn; };
}

namespace {

// A small text-template engine: literal text and {{ pipeline }} actions, where
// a pipeline is commands joined by "|", a command is a function name with
// arguments or a single operand, and operands are ".", quoted texts, integers,
// function names and parenthesised pipelines. A piped value is passed as the
// last argument of the next command.
struct Pipeline;
// The kind tells which field counts: literal for Literal, ident for Ident, sub for Sub, and none
// for Dot. The nested pipeline sits behind a pointer because Pipeline is still incomplete here and
// itself contains operands.
struct Operand {
  enum Kind { Dot, Literal, Ident, Sub } kind = Dot;
  TemplateValue literal;
  std::string ident;
  std::shared_ptr<Pipeline> sub;
};
using Command = std::vector<Operand>;
// The parser produces at least one command per pipeline and at least one operand per command; the
// executor relies on both.
struct Pipeline {
  std::vector<Command> commands;
};
// Either literal text or one action; is_text says which of the other two fields is in use.
struct Piece {
  bool is_text = true;
  std::string text;
  Pipeline pipe;
};

// Reads the template once from left to right, with pos_ as the shared cursor. It holds a view of
// the source and a reference to the functions, so both must outlive it.
class Parser {
 public:
  Parser(std::string_view src, const std::map<std::string, TemplateFunc>& funcs) : src_(src), funcs_(funcs) {}

  // Alternates between literal text and actions. With the name "x", "a {{- . -}} b" becomes "axb":
  // the left marker strips the space from the text already cut out, and the right marker moves the
  // cursor past the space before "b".
  base::Result<std::vector<Piece>> Parse() {
    std::vector<Piece> out;
    while (pos_ < src_.size()) {
      size_t open = src_.find("{{", pos_);
      std::string text(src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_));
      if (open == std::string_view::npos) {
        AddText(out, text);
        break;
      }
      pos_ = open + 2;
      bool trim_left = false;
      // A trim marker needs whitespace after the dash, so "{{- 3}}" trims while "{{-3}}" is the
      // number -3.
      if (pos_ + 1 < src_.size() && src_[pos_] == '-' && std::isspace(static_cast<unsigned char>(src_[pos_ + 1]))) {
        trim_left = true;
        ++pos_;
      }
      if (trim_left) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
      }
      // Has to wait until the left trim is done, which may have emptied the text; empty text adds
      // no piece.
      AddText(out, text);
      Piece action;
      action.is_text = false;
      ASSIGN_OR_RETURN(action.pipe, ParsePipeline(false));
      SkipSpace();
      if (src_.substr(pos_, 3) == "-}}") {
        pos_ += 3;
        while (pos_ < src_.size() && std::isspace(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      } else if (src_.substr(pos_, 2) == "}}") {
        pos_ += 2;
      } else {
        return Fail("unclosed action");
      }
      out.push_back(std::move(action));
    }
    return out;
  }

 private:
  static void AddText(std::vector<Piece>& out, const std::string& text) {
    if (text.empty()) return;
    Piece p;
    p.text = text;
    out.push_back(std::move(p));
  }

  base::Error Fail(const std::string& why) const {
    return base::New(base::Sprintf("template: username:%d: %s", 1 + Line(), why));
  }
  // Counts the newlines before the cursor, so an error names the line reached so far; the caller
  // adds 1 to number lines from one.
  int Line() const {
    int n = 0;
    for (size_t i = 0; i < pos_ && i < src_.size(); ++i) n += src_[i] == '\n';
    return n;
  }

  void SkipSpace() {
    while (pos_ < src_.size() && std::isspace(static_cast<unsigned char>(src_[pos_]))) ++pos_;
  }
  bool AtActionEnd() const {
    return src_.substr(pos_, 2) == "}}" || src_.substr(pos_, 3) == "-}}";
  }

  // Collects operands into a command until "|" or the end. A nested pipeline consumes its own ")",
  // while an outer one leaves "}}" or "-}}" in place so that Parse can decide on trimming.
  base::Result<Pipeline> ParsePipeline(bool nested) {
    Pipeline p;
    Command cmd;
    while (true) {
      SkipSpace();
      if (pos_ >= src_.size()) return Fail("unclosed action");
      char c = src_[pos_];
      // Each form accepts only its own end mark, so in "{{ (. }}" the brace is reported as an
      // unexpected character.
      if ((!nested && AtActionEnd()) || (nested && c == ')')) {
        if (nested) ++pos_;
        break;
      }
      if (c == '|') {
        if (cmd.empty()) return Fail("missing command before '|'");
        p.commands.push_back(std::move(cmd));
        // The moved-from vector is cleared to give the next command a known empty start.
        cmd.clear();
        ++pos_;
        continue;
      }
      ASSIGN_OR_RETURN(Operand op, ParseOperand());
      cmd.push_back(std::move(op));
    }
    // "{{ }}" has no command at all, whereas "{{ . | }}" already stored one, so the two get
    // different messages.
    if (cmd.empty()) return Fail(p.commands.empty() ? "missing value for command" : "missing command after '|'");
    p.commands.push_back(std::move(cmd));
    return p;
  }

  // Expects the cursor on a character that is not whitespace, and leaves it just past the operand
  // on success.
  base::Result<Operand> ParseOperand() {
    Operand op;
    char c = src_[pos_];
    if (c == '.') {
      ++pos_;
      // Rejects ".Name": the dot stands for a plain string and has no fields.
      if (pos_ < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[pos_])) || src_[pos_] == '_')) {
        return Fail("field access is not supported");
      }
      op.kind = Operand::Dot;
      return op;
    }
    if (c == '(') {
      ++pos_;
      ASSIGN_OR_RETURN(Pipeline sub, ParsePipeline(true));
      op.kind = Operand::Sub;
      op.sub = std::make_shared<Pipeline>(std::move(sub));
      return op;
    }
    if (c == '"' || c == '`') {
      size_t end = pos_ + 1;
      while (end < src_.size() && src_[end] != c) {
        if (c == '"' && src_[end] == '\\') ++end;
        if (src_[end] == '\n' && c == '"') return Fail("unterminated quoted string");
        ++end;
      }
      if (end >= src_.size()) return Fail("unterminated quoted string");
      // The quotes are passed along too. For "ab" starting at position 3 the closing quote is at
      // 6, so 6 + 1 - 3 = 4 characters are taken.
      auto text = base::Unquote(src_.substr(pos_, end + 1 - pos_));
      if (!text.ok()) return Fail("bad quoted string: " + text.error().Message());
      pos_ = end + 1;
      op.kind = Operand::Literal;
      op.literal = *text;
      return op;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+') {
      size_t end = pos_ + 1;
      while (end < src_.size() && std::isdigit(static_cast<unsigned char>(src_[end]))) ++end;
      std::string digits(src_.substr(pos_, end - pos_));
      // The limit of 18 counts the sign as well. The largest int64_t has 19 digits, so whatever
      // passes fits and std::stoll cannot throw for range.
      if (digits == "-" || digits == "+" || digits.size() > 18) return Fail("bad number syntax: " + digits);
      pos_ = end;
      op.kind = Operand::Literal;
      op.literal = static_cast<int64_t>(std::stoll(digits));
      return op;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = pos_;
      while (end < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[end])) || src_[end] == '_')) ++end;
      std::string name(src_.substr(pos_, end - pos_));
      // Unknown functions are refused here, before anything runs, which is why the executor can
      // look names up with at().
      if (name != "printf" && !funcs_.count(name)) return Fail(base::Sprintf("function %q not defined", name));
      pos_ = end;
      op.kind = Operand::Ident;
      op.ident = name;
      return op;
    }
    return Fail(base::Sprintf("unexpected %q in command", std::string(1, c)));
  }

  std::string_view src_;
  size_t pos_ = 0;
  const std::map<std::string, TemplateFunc>& funcs_;
};

// Takes the format text first and passes the rest on as strings or integers. As a piped value
// comes last, it fills the final argument.
base::Result<TemplateValue> Printf(const std::vector<TemplateValue>& args) {
  if (args.empty() || !std::holds_alternative<std::string>(args[0])) {
    return base::New("printf: the first argument must be a format text");
  }
  std::vector<base::fmt_detail::Arg> fa;
  for (size_t i = 1; i < args.size(); ++i) {
    if (const auto* s = std::get_if<std::string>(&args[i])) {
      fa.push_back(base::fmt_detail::MakeArg(*s));
    } else {
      fa.push_back(base::fmt_detail::MakeArg(std::get<int64_t>(args[i])));
    }
  }
  return TemplateValue(base::fmt_detail::Format(std::get<std::string>(args[0]), fa));
}

// Runs parsed pipelines. It keeps references to the function table and the name, so both must
// outlive it.
class Executor {
 public:
  Executor(const std::map<std::string, TemplateFunc>& funcs, const std::string& dot) : funcs_(funcs), dot_(dot) {}

  // Feeds the result of one command into the next and returns the last one. Dereferencing piped is
  // valid because a parsed pipeline holds at least one command.
  base::Result<TemplateValue> Run(const Pipeline& p) {
    std::optional<TemplateValue> piped;
    for (const Command& cmd : p.commands) {
      ASSIGN_OR_RETURN(TemplateValue v, RunCommand(cmd, piped));
      piped = std::move(v);
    }
    return *piped;
  }

 private:
  base::Result<TemplateValue> Call(const std::string& name, const std::vector<TemplateValue>& args) {
    base::Result<TemplateValue> r = name == "printf" ? Printf(args) : funcs_.at(name)(args);
    // Adds the function's name to the cause, as in "error calling truncate: max length must be > 0
    // but was 0". Nested calls add one such prefix per level.
    if (!r.ok()) return base::New(base::Sprintf("error calling %s: %s", name, r.error().Message()));
    return r;
  }

  base::Result<TemplateValue> Eval(const Operand& op) {
    switch (op.kind) {
      case Operand::Dot: return TemplateValue(dot_);
      case Operand::Literal: return op.literal;
      case Operand::Sub: return Run(*op.sub);
      // A function name used as an argument is called without arguments, so "truncate 5 random"
      // fails inside random; "truncate 5 (random 8)" passes the length properly.
      case Operand::Ident: return Call(op.ident, {});
    }
    return base::New("bad operand");
  }

  base::Result<TemplateValue> RunCommand(const Command& cmd, const std::optional<TemplateValue>& piped) {
    if (cmd[0].kind != Operand::Ident) {
      // Only a function can take arguments, so both "{{ . 5 }}" and "{{ 5 | . }}" end here.
      if (cmd.size() > 1 || piped) return base::New("can't give argument to non-function");
      return Eval(cmd[0]);
    }
    std::vector<TemplateValue> args;
    for (size_t i = 1; i < cmd.size(); ++i) {
      ASSIGN_OR_RETURN(TemplateValue v, Eval(cmd[i]));
      args.push_back(std::move(v));
    }
    // The piped value goes last. With the name "administrator", "{{ . | truncate 8 }}" calls
    // truncate with 8 and the name, giving "administ".
    if (piped) args.push_back(*piped);
    return Call(cmd[0].ident, args);
  }

  const std::map<std::string, TemplateFunc>& funcs_;
  const std::string& dot_;
};

// Integers print as plain decimals, so the literal 007 comes out as "7".
std::string ToText(const TemplateValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::to_string(std::get<int64_t>(v));
}

base::Result<TemplateValue> RandomFunc(const std::vector<TemplateValue>& args) {
  if (args.size() != 1 || !std::holds_alternative<int64_t>(args[0])) {
    return base::New("wrong arguments: want one integer");
  }
  int64_t n = std::get<int64_t>(args[0]);
  // Bounds the length before the cast to size_t, where a negative number would turn into a huge
  // one.
  if (n < 0 || n > 4096) return base::New(base::Sprintf("length out of range: %d", n));
  auto r = base62::Random(static_cast<size_t>(n));
  if (!r.ok()) return r.error();
  return TemplateValue(*r);
}

// The text is the second argument so that it can be piped in. Length is counted in bytes, and a
// text already within the limit is returned unchanged.
base::Result<TemplateValue> TruncateFunc(const std::vector<TemplateValue>& args) {
  if (args.size() != 2 || !std::holds_alternative<int64_t>(args[0]) ||
      !std::holds_alternative<std::string>(args[1])) {
    return base::New("wrong arguments: want an integer and a text");
  }
  int64_t max = std::get<int64_t>(args[0]);
  const auto& text = std::get<std::string>(args[1]);
  if (max <= 0) return base::New(base::Sprintf("max length must be > 0 but was %d", max));
  // The cast to unsigned is sound because zero and negative limits were refused above.
  if (static_cast<uint64_t>(max) < text.size()) return TemplateValue(text.substr(0, static_cast<size_t>(max)));
  return TemplateValue(text);
}

}  // namespace

base::Result<std::string> GenerateUsername(const std::string& name, const std::vector<UsernameOption>& opts) {
  if (name.empty()) return ErrEmptyName;
  UsernameOptions o;
  o.templateString = kDefaultUsernameTemplate;
  o.funcs["random"] = &RandomFunc;
  o.funcs["truncate"] = &TruncateFunc;
  for (const auto& opt : opts) opt(o);

  // Created after the options have run, since they may replace the template text or add functions.
  Parser parser(o.templateString, o.funcs);
  auto pieces = parser.Parse();
  if (!pieces.ok()) {
    return base::Error(std::make_shared<TemplateError>("could not parse template", pieces.error(), o.templateString));
  }
  std::string out;
  Executor exec(o.funcs, name);
  for (const Piece& p : *pieces) {
    if (p.is_text) {
      out += p.text;
      continue;
    }
    auto v = exec.Run(p.pipe);
    // A failing action discards the text built so far; the caller gets an error holding the cause
    // and the template, not a partial username.
    if (!v.ok()) {
      auto cause = base::New("template: username: executing: " + v.error().Message());
      return base::Error(std::make_shared<TemplateError>("could not execute template", cause, o.templateString));
    }
    out += ToText(*v);
  }
  return out;
}

}  // namespace credentialprovider::sdk::helpers::random
