#!/usr/bin/python3
"""Writes the seed corpora of the configuration-language fuzzers.

Every construct of the native syntax is written the ways people write it: on
one line, spread over several lines with comments and blank lines between
its tokens, and with CR LF line ends. A small grammar-aware generator adds
random well-formed files built from the same constructs, so the byte mutator
starts from deep, valid inputs rather than having to find them.

    /usr/bin/python3 src/zeft/fuzz/make_seeds.py   (from the repository root)
"""
import json
import os
import random
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
ZEFT = os.path.dirname(HERE)

# Expressions as written across lines; each also appears squeezed onto one line.
EXPRESSIONS = [
    '{\n  for k in ["a"] : k => k\n}',
    '{\n\n  # keys\n  for k, v in {a = 1, b = 2} :\n    k => v * 2\n    if v > 1\n}',
    '{ // grouped\n  for v in ["x", "y", "x"] : v => v...\n}',
    '{for k, v in {a = 1} : k => v... if true}',
    '[\n  for v in [1, 2] :\n    v + 1 /* next */\n]',
    '[\n  for i, v in ["a", "b"] : "${i}${v}"\n  if i != 0\n]',
    '[\n  1, # one\n  2,\n\n  3,\n]',
    '{\n  a = 1, # first\n  b = [\n    2,\n  ],\n\n  "c": 3,\n  (d) = 4\n}',
    '(true ?\n  "yes" :\n  "no")',
    '((\n  1 +\n  2 # sum\n) *\n3 - -4 / 2 % 3)',
    '(!false && true || 1 >= 2 == (3 <= 4) != 5 < 6 && 7 > 8)',
    '([{a = 1}, {a = 2}][*]\n.a)',
    '({a = [{b = 1}]}.a.*.b)',
    '([1, 2, 3][1])',
    '({a = {b = [10, 20]}}.a["b"][0])',
    '"${\n  1 + 1\n}"',
    '"plain \\"quoted\\" \\n\\t\\\\ \\u00e9 \\U0001F600 $${not} %%{not}"',
    '"%{ for v in [1, 2] }${v}%{\n endfor }"',
    '"%{ if true }yes%{ else }no%{ endif }"',
    '"a ${~ "b" ~} c %{~ if false ~}x%{~ endif ~}"',
    '<<EOT\nline one ${"two"}\n  indented\nEOT\n',
    '<<-EOT\n    a ${"b"}\n    %{ if true }c%{ endif }\n      deeper\n  EOT\n',
    '<<-EOT\n\t\ttabbed\n\t\t%{~ for x in [1] ~}\n\t\t${x}\n\t\t%{~ endfor ~}\n\tEOT\n',
    'upper(\n  "a",\n  "b"... # expanded\n)',
    'ns::f(1, 2,)',
    '1.5e3',
    '0.000001',
    'null',
    'local.value.attr[0]',
]

BODIES = [
    'gateway {\n  metadata = {\n    for k in ["a"] : k => k\n  }\n}\n',
    '# comment\n// another\n/* block\n   comment */\ntext = "hello" # trailing\nsmall = 3\n',
    'one "label" {\n  name = "n"\n  port = 80\n  flag = true\n}\nmany "x" {\n  port = 1\n}\nmany "y" {}\n',
    'meta = {\n  a = "1"\n  "b.c" = "2"\n}\nnumbers = [\n  1,\n  2, # two\n]\n',
    'block "a" "b" {\n  inner {\n    deeper "c" {\n      x = 1\n    }\n  }\n}\n',
    'one "label" { name = "n" }\n',
    'a = 1\r\nb = "crlf"\r\nc {\r\n  d = 2\r\n}\r\n',
    '\ufeffa = "byte order mark"\n',
    'any = {\n  list = [for i in [1, 2, 3] : i * i]\n  obj = {for i in ["x"] : i => upper(i)}\n}\n',
    'ratio = 0.25\nport = 8443\ntext = <<-EOT\n  multi\n  line\n  EOT\n',
]

JSON_SEEDS = [
    {"text": "hello", "small": 3, "port": 80, "ratio": 0.5, "meta": {"a": "b"}, "numbers": [1, 2, 3]},
    {"one": {"label": {"name": "n", "port": 1, "flag": True}}, "many": {"x": {}, "y": {"port": 2}}},
    {"one": [{"label": {"name": "n"}}], "many": [{"x": {"port": 1}}, {"y": {}}]},
    {"text": "${1 + 1}", "any": {"nested": [1, {"a": None}, "s"]}, "//": "comment"},
    {"rest": 1, "other": [True, False, None], "text": "\u00e9\ud83d\ude00"},
]

# Expressions over the evaluating fuzzer's variables and functions (see
# zeftsyntax/eval_fuzz_input.cpp): every kind of value as collection, key,
# operand, condition, template part and argument.
EVAL_EXPRESSIONS = [
    'xs[mn]', 'xs[mi]', 'xs[mf]', 'tp[mn]', '{a = 1}[ms]', 'o[ms]', 'mo[ms]', 'mp[ms]', 'mmp[ms]', 'o[mn]',
    'xs[n]', 'xs[un]', 'xs[rn]', 'ul[0]', 'ut[1]', 'uo["a"]', 'ud[ms]', 'nl[0]', 'xs[nn]', 'st[0]', 's[0]',
    'deep[0]', 'deep[mi]', 'deepo.a', 'deepo[ms]', 'mo.a', 'no.a', 'uo.a', 'os[*].a', 'ul[*]', 'mxs[*]',
    'nl[*]', 'ud[*].a', 'os.*.s',
    '[for i, v in xs : "${i}${v}" if i < mn]', '{for k, v in mp : k => v...}', '[for v in mxs : upper(v)]',
    '{for k, v in mo : k => v}', '[for v in deep : v]', '[for v in ul : v]', '[for v in rl : v]',
    '{for v in xs : ms => v...}', '[for v in nl : v]', '[for v in ud : v]', '[for i, v in st : v if mb]',
    '{for k, v in deepo : k => v if ub}', '[for a in xs : [for b in mxs : "${a}${b}"]]',
    'mn + n', 'mf * rn', 'un - mn', 'mb && ub', '!mb', '-mn', 'ms == s', 'mus != ns', 'rn > 5', 'rs == "abc"',
    'mn / 0', 'mn % f', 'nn + 1', 'ud + mn', 'mb ? ms : us', 'ub ? mxs : xs', 'mns == null', 'nd == null',
    'b ? o : mo', 'mb ? deep : tp', 'ub ? 1 : "x"',
    '"${ms}${mn}${mus}"', '"%{ for v in mxs }${v}%{ endfor }"', '"%{ if mb }y%{ else }n%{ endif }"',
    '"${rs}tail"', '"%{ for k, v in deepo }${k}=${v}%{ endfor }"', '"${ns}"', '"${ud}"', '"${mud}"',
    'upper(ms)', 'upper(mus)', 'upper(mns)', 'upper(ud)', 'strict(mns)', 'any(mns)', 'any(mud)',
    'all(ms, mn, ns, us, ud, deep)', 'all(mxs...)', 'all(deep...)', 'nums(mxs...)', 'nums(ul...)',
    'nums(nl...)', 'fail(mn)', 'upper(deep...)', 'all()',
    '[mxs, deep, ud, nd][mi]', '{(ms) = mn, (us) = 1}', '{(mns) = 1}', 'tolist(xs)', 'xs.0', 'mxs.1',
]

# Native-syntax attribute names of the decode fuzzer's record.
DECODE_NAMES = ["text", "small", "port", "ratio", "meta", "numbers", "any"]


def squeeze(src):
    """The same construct on one line (comments dropped)."""
    out = []
    for line in src.split("\n"):
        for marker in ("#", "//"):
            at = line.find(marker)
            if at >= 0 and line[:at].count('"') % 2 == 0:
                line = line[:at]
        out.append(line.strip())
    text = " ".join(x for x in out if x)
    while "/*" in text and "*/" in text:
        a = text.index("/*")
        b = text.index("*/", a) + 2
        text = text[:a] + text[b:]
    return text


class Generator:
    """Random well-formed native files built from the constructs above."""

    def __init__(self, seed):
        self.r = random.Random(seed)

    def gap(self):
        return self.r.choice([" ", " ", "\n  ", " # note\n  ", " /* c */ ", "\n\n  ", " // x\n  "])

    def expr(self, depth):
        r = self.r
        if depth <= 0:
            return r.choice(['"s"', "1", "2.5", "true", "null", '"${1}"', "[]", "{}"])
        g = self.gap
        choice = r.randrange(9)
        if choice == 0:
            return "[" + g() + ("," + g()).join(self.expr(depth - 1) for _ in range(r.randrange(1, 4))) + g() + "]"
        if choice == 1:
            items = [f"k{i} = {self.expr(depth - 1)}" for i in range(r.randrange(1, 4))]
            return "{\n" + "\n".join(items) + "\n}"
        if choice == 2:
            return "[" + g() + "for i, v in " + self.expr(depth - 1) + g() + ":" + g() + "v" + g() + "]"
        if choice == 3:
            return "{" + g() + "for k, v in {a = 1, b = 2} :" + g() + "k => " + self.expr(depth - 1) + g() + "}"
        if choice == 4:
            return "(" + self.expr(depth - 1) + g() + r.choice(["+", "==", "&&", "*"]) + g() + self.expr(depth - 1) + ")"
        if choice == 5:
            return '"pre ${' + g() + self.expr(depth - 1) + g() + '} %{ if true }t%{ endif }"'
        if choice == 6:
            return "<<-EOT\n    ${" + self.expr(depth - 1) + "}\n    text\n  EOT\n"
        if choice == 7:
            return "(true" + g() + "?" + g() + self.expr(depth - 1) + g() + ":" + g() + self.expr(depth - 1) + ")"
        return "[" + self.expr(depth - 1) + "][*]"

    def literal(self, kind, depth):
        r = self.r
        g = lambda: r.choice([" ", "", "\n  ", " # note\n  ", " // x\n  "])
        if kind == "text":
            return r.choice(['"s"', '""', '"with {braces} and # hash"', '"10.0.0.1"'])
        if kind == "number":
            # Mostly within every field's range; now and then past a small one.
            return r.choice(["0", "1", "8080", "65535", "0", "1", "8080", "65535", "2147483647"])
        if kind == "bool":
            return r.choice(["true", "false"])
        if kind == "numbers":
            items = [self.literal("number", depth) for _ in range(r.randrange(0, 4))]
            return "[" + g() + ("," + g()).join(items) + r.choice(["", ","]) + g() + "]"
        sep = r.choice([", ", ",\n  ", "\n  ", " # c\n  "])
        items = [f'{r.choice(["k{}", "owner{}", chr(34) + "a-b{}" + chr(34)]).format(i)} {r.choice(["=", ":"])} '
                 f'{self.literal("text", depth)}' for i in range(r.randrange(0, 4))]
        return "{" + r.choice(["", " ", "\n  "]) + sep.join(items) + r.choice(["", " ", "\n"]) + "}"

    def literal_block(self, label):
        r = self.r
        attrs = {"port": "number", "flag": "bool"}
        body = "".join(f"  {k} = {self.literal(v, 1)}\n" for k, v in attrs.items() if r.random() < 0.7)
        head = f'"{label}"' if r.random() < 0.5 else label
        if r.random() < 0.3:
            # On one line: empty, or a single attribute.
            one = r.choice(["", " ", f" port = {self.literal('number', 1)} ", f"flag={self.literal('bool', 1)}"])
            return f"{head} {{{one}}}\n"
        return f"{head} {{{r.choice(['', ' # header'])}\n{body}}}\n"

    def literal_file(self):
        r = self.r
        attrs = {"text": "text", "small": "number", "port": "number", "meta": "meta", "numbers": "numbers"}
        parts = [r.choice(["", "# literals\n\n"])]
        for name, kind in attrs.items():
            if r.random() < 0.7:
                parts.append(f"{name}{r.choice([' ', '    ', chr(9)])}= {self.literal(kind, 1)}\n")
        if r.random() < 0.6:
            parts.append("one " + self.literal_block("o1"))
        for i in range(r.randrange(0, 4)):
            parts.append("many " + self.literal_block(f"m{i}"))
        return "".join(parts)

    def body(self, depth, names):
        lines = []
        free = list(names)
        self.r.shuffle(free)
        for i in range(self.r.randrange(1, 5)):
            if free and (depth <= 0 or self.r.random() >= 0.3):
                lines.append(f"{free.pop()} = {self.expr(depth)}")
            else:
                lines.append(f'block "l{i}" {{\n' + self.body(depth - 1, names) + "}")
        return "\n".join(lines) + "\n"


def write(directory, name, data):
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    parser_dir = os.path.join(ZEFT, "zeftsyntax", "corpus")
    decode_dir = os.path.join(ZEFT, "zeftsimple", "corpus")
    eval_dir = os.path.join(ZEFT, "zeftsyntax", "eval_corpus")
    for d in (parser_dir, decode_dir, eval_dir):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)

    gen = Generator(20261217)
    n = 0
    for i, e in enumerate(EXPRESSIONS):
        forms = [("lines", e)]
        if not e.startswith("<<"):
            forms.append(("line", squeeze(e)))
        for form, text in forms:
            body = f"v = {text}\n" if form == "line" or e.startswith(("[", "{", '"', "<<")) else f"v = ({text})\n"
            write(parser_dir, f"expr_{i:02d}_{form}", text.encode())
            write(parser_dir, f"body_{i:02d}_{form}", body.encode())
            write(decode_dir, f"native_{i:02d}_{form}", b"\x00" + body.replace("v =", "any =", 1).encode())
            n += 3
    for i, b in enumerate(BODIES):
        write(parser_dir, f"file_{i:02d}", b.encode())
        if "\r" not in b:
            write(parser_dir, f"file_{i:02d}_crlf", b.replace("\n", "\r\n").encode())
        write(decode_dir, f"file_{i:02d}", b"\x00" + b.encode())
        n += 3
    for i, j in enumerate(JSON_SEEDS):
        write(decode_dir, f"json_{i:02d}", b"\x01" + json.dumps(j, indent=2).encode())
        write(decode_dir, f"json_{i:02d}_compact", b"\x01" + json.dumps(j, separators=(",", ":")).encode())
        n += 2
    for i in range(40):
        depth = 1 + i % 4
        write(parser_dir, f"gen_{i:02d}", gen.body(depth, ["a", "b", "c"]).encode())
        write(decode_dir, f"gen_{i:02d}", b"\x00" + gen.body(1 + i % 3, DECODE_NAMES).encode())
        n += 2
    for i, e in enumerate(EVAL_EXPRESSIONS):
        write(eval_dir, f"eval_{i:03d}", e.encode())
        write(eval_dir, f"eval_{i:03d}_body", f"v = {e}\n".encode())
        n += 2
    # Files of literals alone.
    lit = Generator(20261218)
    for i in range(20):
        write(decode_dir, f"literal_{i:02d}", b"\x00" + lit.literal_file().encode())
        n += 1
    print(f"wrote {n} seeds")


if __name__ == "__main__":
    main()
