#!/usr/bin/python3
"""Generates the secrets REST client (models and operations) from the API schema.

    generate.py --schema secrets-2023-11-28.json --out DIR           write the sources
    generate.py --schema secrets-2023-11-28.json --out DIR --list    print the file names
    generate.py --schema secrets-2023-11-28.json --check             only check the schema

The generated code is thin: all behaviour lives in the REST runtime that every
REST client shares (qorv-sdk/restruntime: model.h for the models, operation.h
for the operations). Any mistake in the schema (unknown
reference, duplicate name, parameters out of alphabetical order, a path value
missing from the path...) ends the run with a message and exit status 1.
"""

import argparse
import json
import os
import re
import sys

INC = "qorv-sdk/clients/cloud-tresk-secrets"
NS_MODELS = "qorvsdk::clients::cloudtresksecrets::models"
NS_OPS = "qorvsdk::clients::cloudtresksecrets::client::secret_service"
NS_CLIENT = "qorvsdk::clients::cloudtresksecrets::client"
HEADER = "// Code generated from the secrets API schema by generate.py. DO NOT EDIT.\n"

FIELD_KINDS = {"text", "int32", "int64", "bool", "datetime", "bytes", "textlist", "textmap",
               "record", "recordlist", "recordmap", "enum", "enumlist", "any"}
REF_KINDS = {"record": "record", "recordlist": "record", "recordmap": "record",
             "enum": "enum", "enumlist": "enum"}
PARAM_TYPES = {"path": {"string", "int64"}, "query": {"string", "int64", "bool", "stringlist"}}
METHODS = {"GET", "POST", "PUT", "PATCH", "DELETE"}
IDENT = re.compile(r"^[A-Z][A-Za-z0-9]*$")
# The OK payload of an operation that answers with any JSON value and has no model of its own.
ANY_PAYLOAD = "any"
# How many client methods, and model table rows, one generated unit holds.
CLIENT_METHODS_PER_PART = 12
MODEL_TABLE_ROWS_PER_PART = 30


class SchemaError(Exception):
    pass


def fail(msg):
    raise SchemaError(msg)


def snake(name):
    s = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name)
    s = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", s)
    return s.lower()


def chunks(items, n):
    return [items[i:i + n] for i in range(0, len(items), n)]


def lower_first(name):
    return name[:1].lower() + name[1:]


def cstr(s):
    return json.dumps(s)


# ---------------------------------------------------------------- checking

def check(schema):
    if not isinstance(schema, dict):
        fail("the schema is not a JSON object")
    enums = schema.get("enums", [])
    models = schema.get("models", [])
    ops = schema.get("operations", [])
    names = {}
    for e in enums:
        n = e.get("name", "")
        if not IDENT.match(n):
            fail("enumeration name %r is not a type name" % n)
        if n in names:
            fail("duplicate name %s" % n)
        names[n] = "enum"
        vals = e.get("values")
        if not isinstance(vals, list) or not vals or not all(isinstance(v, str) for v in vals):
            fail("enumeration %s: values must be a non-empty list of texts" % n)
        if len(set(vals)) != len(vals):
            fail("enumeration %s: duplicate value" % n)
    for m in models:
        n = m.get("name", "")
        if not IDENT.match(n):
            fail("model name %r is not a type name" % n)
        if n in names:
            fail("duplicate name %s" % n)
        names[n] = "any" if m.get("any") else "record"
    for m in models:
        if m.get("any"):
            if m.get("fields"):
                fail("model %s: an any-value model has no fields" % m["name"])
            continue
        fields = m.get("fields")
        if not isinstance(fields, list):
            fail("model %s: fields must be a list" % m["name"])
        seen_names, seen_keys = set(), set()
        for f in fields:
            fn, key, kind = f.get("name", ""), f.get("json", ""), f.get("kind", "")
            where = "model %s field %s" % (m["name"], fn or key)
            if not IDENT.match(fn):
                fail("%s: bad field name" % where)
            if not key:
                fail("%s: missing JSON key" % where)
            if fn in seen_names:
                fail("%s: duplicate field name" % where)
            if key in seen_keys:
                fail("%s: duplicate JSON key %s" % (where, key))
            seen_names.add(fn)
            seen_keys.add(key)
            if kind not in FIELD_KINDS or kind == "any":
                fail("%s: unknown kind %r" % (where, kind))
            if kind in REF_KINDS:
                ref = f.get("ref")
                if ref not in names:
                    fail("%s: unknown reference %r" % (where, ref))
                if names[ref] != REF_KINDS[kind]:
                    fail("%s: %s refers to %s, which is not a %s" % (where, kind, ref, REF_KINDS[kind]))
            elif "ref" in f:
                fail("%s: kind %s takes no reference" % (where, kind))
            if f.get("sensitive") and kind not in ("text", "textmap"):
                fail("%s: only text and text-map fields can be sensitive" % where)
    seen_ops = set()
    for o in ops:
        oid = o.get("id", "")
        if not IDENT.match(oid):
            fail("operation id %r is not a name" % oid)
        if oid in seen_ops or oid in names:
            fail("duplicate name %s" % oid)
        seen_ops.add(oid)
        if o.get("method") not in METHODS:
            fail("operation %s: unknown method %r" % (oid, o.get("method")))
        path = o.get("path", "")
        if not path.startswith("/"):
            fail("operation %s: path must begin with /" % oid)
        ok = o.get("ok")
        if ok != ANY_PAYLOAD and (ok not in names or names[ok] == "enum"):
            fail("operation %s: unknown reference %r for the OK payload" % (oid, ok))
        default = o.get("default", "GooglerpcStatus")
        if default not in names or names[default] != "record":
            fail("operation %s: unknown reference %r for the default payload" % (oid, default))
        params = o.get("params", [])
        pnames = [p.get("name", "") for p in params]
        if len(set(pnames)) != len(pnames):
            fail("operation %s: duplicate parameter name" % oid)
        if pnames != sorted(pnames):
            fail("operation %s: parameters are not in alphabetical order: %s" % (oid, ", ".join(pnames)))
        placeholders = set(re.findall(r"\{([^}]+)\}", path))
        path_keys = set()
        bodies = 0
        for p in params:
            pn = p.get("name", "")
            where = "operation %s parameter %s" % (oid, pn)
            if not IDENT.match(pn) or pn in ("Context", "HTTPClient", "Timeout", "Defaults"):
                fail("%s: bad parameter name" % where)
            kind = p.get("in")
            if kind == "body":
                bodies += 1
                ref = p.get("ref")
                if ref not in names or names[ref] not in ("record", "any"):
                    fail("%s: unknown reference %r" % (where, ref))
                continue
            if kind not in PARAM_TYPES:
                fail("%s: unknown parameter kind %r" % (where, kind))
            if p.get("type") not in PARAM_TYPES[kind]:
                fail("%s: type %r is not allowed for a %s value" % (where, p.get("type"), kind))
            if not p.get("key"):
                fail("%s: missing key" % where)
            if kind == "path":
                if p["key"] not in placeholders:
                    fail("%s: {%s} is not in the path" % (where, p["key"]))
                path_keys.add(p["key"])
            elif not p.get("optional"):
                fail("%s: query values must be optional" % where)
        if bodies > 1:
            fail("operation %s: more than one body" % oid)
        missing = placeholders - path_keys
        if missing:
            fail("operation %s: no parameter for {%s}" % (oid, ", ".join(sorted(missing))))
    return names


# ---------------------------------------------------------------- models

def field_type(f):
    k = f["kind"]
    return {
        "text": "std::string", "int32": "int32_t", "int64": "int64_t", "bool": "bool",
        "datetime": "restruntime::DateTime", "bytes": "std::string",
        "textlist": "std::optional<std::vector<std::string>>",
        "textmap": "std::map<std::string, std::string>",
        "record": "std::shared_ptr<%s>" % f.get("ref"),
        "recordlist": "std::optional<std::vector<std::shared_ptr<%s>>>" % f.get("ref"),
        "recordmap": "std::map<std::string, %s>" % f.get("ref"),
        "enum": "std::shared_ptr<%s>" % f.get("ref"),
        "enumlist": "std::optional<std::vector<std::shared_ptr<%s>>>" % f.get("ref"),
    }[k]


def field_init(f):
    return {"int32": " = 0", "int64": " = 0", "bool": " = false"}.get(f["kind"], "")


READERS = {"text": "ReadText", "int32": "ReadInt32", "int64": "ReadInt64", "bool": "ReadBool",
           "datetime": "ReadDateTime", "bytes": "ReadBytes", "textlist": "ReadTextList",
           "textmap": "ReadTextMap", "record": "ReadRecord", "recordlist": "ReadRecordList",
           "recordmap": "ReadRecordMap", "enum": "ReadEnum", "enumlist": "ReadEnumList"}
# Readers of sensitive fields: their failures never quote the value read.
SECRET_READERS = {"text": "ReadSecretText", "textmap": "ReadSecretTextMap"}
WRITERS = {"text": "WriteText", "int32": "WriteInt32", "int64": "WriteInt64", "bool": "WriteBool",
           "datetime": "WriteDateTime", "bytes": "WriteBytes", "textlist": "WriteTextList",
           "textmap": "WriteTextMap", "record": "WriteRecord", "recordlist": "WriteRecordList",
           "recordmap": "WriteRecordMap", "enum": "WriteEnum", "enumlist": "WriteEnumList"}
VALIDATORS = {"datetime": "ValidateDateTime", "record": "ValidateRecord", "recordlist": "ValidateRecordList",
              "recordmap": "ValidateRecordMap", "enum": "ValidateEnum", "enumlist": "ValidateEnumList"}


def fmt_call(f):
    k, n = f["kind"], f["name"]
    if f.get("sensitive"):
        return ("restruntime::FmtSensitiveMap(%s)" if k == "textmap" else "restruntime::FmtSensitive(%s)") % n
    return {
        "text": "restruntime::FmtText(%s)", "int32": "restruntime::FmtInt(%s)", "int64": "restruntime::FmtInt(%s)",
        "bool": "restruntime::FmtBool(%s)", "datetime": "restruntime::FmtDateTime(%s)",
        "bytes": "restruntime::FmtBytes(%s)", "textlist": "restruntime::FmtTextList(%s)",
        "textmap": "restruntime::FmtTextMap(%s)", "record": "restruntime::FmtRef(%s)",
        "recordlist": "restruntime::FmtRefList(%s)", "recordmap": "restruntime::FmtRecordMap(%s, plus)",
        "enum": "restruntime::FmtRef(%s)", "enumlist": "restruntime::FmtRefList(%s)",
    }[k] % n


def zero_test(f):
    k, n = f["kind"], f["name"]
    return {
        "text": "%s.empty()", "bytes": "%s.empty()", "int32": "%s == 0", "int64": "%s == 0", "bool": "!%s",
        "datetime": "%s == restruntime::DateTime{}", "textlist": "!%s", "recordlist": "!%s", "enumlist": "!%s",
        "textmap": "%s.empty()", "recordmap": "%s.empty()", "record": "!%s", "enum": "!%s",
    }[k] % n


def gen_enum(e):
    n = e["name"]
    h = [HEADER, "#pragma once\n\n#include <memory>\n#include <string>\n#include <vector>\n\n",
         '#include "qorv-sdk/restruntime/model.h"\n\n', "namespace %s {\n\n" % NS_MODELS,
         "// An enumeration value; allowed: %s.\n" % ", ".join(e["values"]),
         "struct %s {\n" % n,
         "  static constexpr const char* kName = %s;\n\n" % cstr(n),
         "  std::string value;\n\n",
         "  %s() = default;\n" % n,
         "  %s(std::string v) : value(std::move(v)) {}  // NOLINT: values convert from text\n" % n,
         "  %s(const char* v) : value(v) {}            // NOLINT\n\n" % n,
         "  // The allowed values, in order (built once at start).\n",
         "  static const std::vector<std::string>& Allowed();\n",
         "  // A new optional value holding a copy of this one.\n",
         "  std::shared_ptr<%s> Pointer() const { return std::make_shared<%s>(value); }\n" % (n, n),
         "  base::Error Validate(const restruntime::RegistryPtr& formats) const;\n",
         "  base::Error ContextValidate(const base::Context& ctx, const restruntime::RegistryPtr& formats) const;\n",
         "  std::string String() const { return value; }\n",
         "  bool operator==(const %s& o) const { return value == o.value; }\n" % n,
         "};\n\n", "}  // namespace %s\n" % NS_MODELS]
    arr = json.dumps(e["values"], separators=(",", ":"))
    c = [HEADER, '#include "%s/models/%s.h"\n\n' % (INC, snake(n)), "namespace %s {\n\n" % NS_MODELS,
         "namespace {\n",
         "const std::vector<std::string> kAllowed%s = restruntime::ParseAllowedList(R\"json(%s)json\");\n" % (n, arr),
         "}  // namespace\n\n",
         "const std::vector<std::string>& %s::Allowed() { return kAllowed%s; }\n\n" % (n, n),
         "base::Error %s::Validate(const restruntime::RegistryPtr&) const {\n  return restruntime::ValidateEnumValue(value, kAllowed%s);\n}\n\n" % (n, n),
         "base::Error %s::ContextValidate(const base::Context&, const restruntime::RegistryPtr&) const { return nullptr; }\n\n" % n,
         "}  // namespace %s\n" % NS_MODELS]
    return "".join(h), "".join(c)


def gen_any_model(m):
    n = m["name"]
    h = [HEADER, "#pragma once\n\n", '#include "qorv-sdk/restruntime/model.h"\n\n', "namespace %s {\n\n" % NS_MODELS,
         "// %s Holds any JSON value (null: empty).\n" % m.get("doc", ""),
         "using %s = restruntime::Value;\n\n" % n, "}  // namespace %s\n" % NS_MODELS]
    c = [HEADER, '#include "%s/models/%s.h"\n' % (INC, snake(n))]
    return "".join(h), "".join(c)


def gen_record(m, kinds):
    n = m["name"]
    fields = m["fields"]
    refs = sorted({f["ref"] for f in fields if "ref" in f})
    h = [HEADER, "#pragma once\n\n#include <cstdint>\n#include <map>\n#include <memory>\n#include <optional>\n",
         "#include <string>\n#include <string_view>\n#include <vector>\n\n",
         '#include "qorv-sdk/restruntime/model.h"\n']
    for r in refs:
        h.append('#include "%s/models/%s.h"\n' % (INC, snake(r)))
    h.append("\nnamespace %s {\n\n" % NS_MODELS)
    if m.get("doc"):
        h.append("// %s\n" % m["doc"])
    h.append("struct %s {\n" % n)
    h.append("  static constexpr const char* kName = %s;\n\n" % cstr(n))
    for f in fields:
        comment = "  // %s" % f["json"]
        if f.get("sensitive"):
            comment += " (sensitive: redacted in texts)"
        h.append("  %s %s%s;%s\n" % (field_type(f), f["name"], field_init(f), comment))
    h.append("\n  base::Error Validate(const restruntime::RegistryPtr& formats) const;\n")
    h.append("  base::Error ContextValidate(const base::Context& ctx, const restruntime::RegistryPtr& formats) const;\n")
    h.append("  base::Result<std::string> MarshalBinary() const { return restruntime::MarshalBinaryOf(this); }\n")
    h.append("  base::Error UnmarshalBinary(std::string_view b) { return restruntime::UnmarshalBinaryInto(b, this); }\n")
    h.append("  restruntime::Value ToJSON() const;\n")
    h.append("  base::Error FromJSON(const restruntime::Value& j);\n")
    h.append("  std::string GoFormat(char verb, bool plus, bool sharp) const;\n")
    h.append("  // Every field empty.\n  bool IsZero() const;\n")
    checked = [f for f in fields if f["kind"] in VALIDATORS]
    if checked:
        h.append("\n private:\n")
        for f in checked:
            h.append("  base::Error validate%s(const restruntime::RegistryPtr& formats) const;\n" % f["name"])
    h.append("};\n\n}  // namespace %s\n" % NS_MODELS)

    c = [HEADER, '#include "%s/models/%s.h"\n\n' % (INC, snake(n)), "namespace %s {\n\n" % NS_MODELS]
    if checked:
        c.append("base::Error %s::Validate(const restruntime::RegistryPtr& formats) const {\n" % n)
        c.append("  return restruntime::Collect({%s});\n}\n\n" % ", ".join("validate%s(formats)" % f["name"] for f in checked))
        for f in checked:
            c.append("base::Error %s::validate%s(const restruntime::RegistryPtr& formats) const {\n" % (n, f["name"]))
            c.append("  return restruntime::%s(%s, %s, formats);\n}\n\n" % (VALIDATORS[f["kind"]], cstr(f["json"]), f["name"]))
    else:
        c.append("base::Error %s::Validate(const restruntime::RegistryPtr&) const { return nullptr; }\n\n" % n)
    c.append("base::Error %s::ContextValidate(const base::Context&, const restruntime::RegistryPtr&) const {\n  return nullptr;\n}\n\n" % n)
    c.append("restruntime::Value %s::ToJSON() const {\n  restruntime::Value j = restruntime::Value::Object();\n" % n)
    for f in fields:
        c.append("  restruntime::%s(j, %s, %s);\n" % (WRITERS[f["kind"]], cstr(f["json"]), f["name"]))
    c.append("  return j;\n}\n\n")
    c.append("base::Error %s::FromJSON(const restruntime::Value& j) {\n  bool object = false;\n" % n)
    c.append("  RETURN_IF_ERROR(restruntime::CheckRecordValue(j, kName, &object));\n  if (!object) return nullptr;\n")
    for f in fields:
        reader = SECRET_READERS[f["kind"]] if f.get("sensitive") else READERS[f["kind"]]
        c.append("  RETURN_IF_ERROR(restruntime::%s(j, kName, %s, &%s));\n" % (reader, cstr(f["json"]), f["name"]))
    c.append("  return nullptr;\n}\n\n")
    c.append("std::string %s::GoFormat(char, bool plus, bool) const {\n  return restruntime::FmtRecord({" % n)
    c.append(", ".join("{%s, %s}" % (cstr(f["name"]), fmt_call(f)) for f in fields))
    c.append("}, plus);\n}\n\n")
    c.append("bool %s::IsZero() const { return %s; }\n\n" % (n, " && ".join(zero_test(f) for f in fields) or "true"))
    c.append("}  // namespace %s\n" % NS_MODELS)
    return "".join(h), "".join(c)


# ---------------------------------------------------------------- operations

def param_type(p):
    if p["in"] == "body":
        if p.get("any"):
            return "std::optional<restruntime::Value>"
        return "std::shared_ptr<models::%s>" % p["ref"]
    t = p["type"]
    if p["in"] == "path":
        return {"string": "std::string", "int64": "int64_t"}[t]
    return {"string": "std::optional<std::string>", "int64": "std::optional<int64_t>",
            "bool": "std::optional<bool>", "stringlist": "std::optional<std::vector<std::string>>"}[t]


def param_write(p):
    if p["in"] == "body":
        if p.get("any"):
            return "  if (%s) RETURN_IF_ERROR(r.SetBodyParam(*%s));\n" % (p["name"], p["name"])
        return "  if (%s) RETURN_IF_ERROR(r.SetBodyModel(*%s));\n" % (p["name"], p["name"])
    if p["in"] == "path":
        if p["type"] == "string":
            return "  RETURN_IF_ERROR(restruntime::WritePathText(r, %s, %s, %s));\n" % (cstr(p["key"]), p["name"], cstr(p["name"]))
        return "  RETURN_IF_ERROR(r.SetPathParam(%s, std::to_string(%s)));\n" % (cstr(p["key"]), p["name"])
    fn = {"string": "WriteQueryText", "int64": "WriteQueryInt64", "bool": "WriteQueryBool",
          "stringlist": "WriteQueryList"}[p["type"]]
    return "  RETURN_IF_ERROR(restruntime::%s(r, %s, %s));\n" % (fn, cstr(p["key"]), p["name"])


def gen_params(o):
    oid = o["id"]
    cls = oid + "Params"
    refs = sorted({p["ref"] for p in o.get("params", []) if p["in"] == "body"})
    h = [HEADER, "#pragma once\n\n#include <cstdint>\n#include <memory>\n#include <optional>\n#include <string>\n#include <vector>\n\n",
         '#include "qorv-sdk/restruntime/operation.h"\n']
    for r in refs:
        h.append('#include "%s/models/%s.h"\n' % (INC, snake(r)))
    h.append("\nnamespace %s {}\n\nnamespace %s {\n\nnamespace models = %s;\n\n" % (NS_MODELS, NS_OPS, NS_MODELS))
    h.append("// The parameters of %s, written into the request in this order.\n" % oid)
    h.append("class %s : public restruntime::ClientRequestWriter {\n public:\n" % cls)
    for p in o.get("params", []):
        where = "body" if p["in"] == "body" else '%s "%s"' % (p["in"], p["key"])
        h.append("  %s %s;  // %s\n" % (param_type(p), p["name"], where))
    h.append("  base::Duration timeout = restruntime::kDefaultTimeout;\n")
    h.append("  std::optional<base::Context> Context;\n")
    h.append("  restruntime::RoundTripperPtr HTTPClient;\n\n")
    setters = [("Timeout", "base::Duration", "timeout"), ("Context", "std::optional<base::Context>", "Context"),
               ("HTTPClient", "restruntime::RoundTripperPtr", "HTTPClient")]
    for p in o.get("params", []):
        setters.append((p["name"], param_type(p), p["name"]))
    for name, typ, member in setters:
        h.append("  %s& With%s(%s v) {\n    Set%s(std::move(v));\n    return *this;\n  }\n" % (cls, name, typ, name))
        h.append("  void Set%s(%s v) { %s = std::move(v); }\n" % (name, typ, member))
    h.append("  // No field has a default value.\n")
    h.append("  %s& WithDefaults() { return *this; }\n  void SetDefaults() {}\n\n" % cls)
    h.append("  base::Error WriteToRequest(restruntime::ClientRequest& r, const restruntime::RegistryPtr& formats) const override;\n")
    h.append("};\n\n")
    h.append("std::shared_ptr<%s> New%s();\n\n" % (cls, cls))
    h.append("}  // namespace %s\n" % NS_OPS)
    c = [HEADER, '#include "%s/client/secret_service/%s_parameters.h"\n\n' % (INC, snake(oid)),
         "namespace %s {\n\n" % NS_OPS,
         "std::shared_ptr<%s> New%s() { return std::make_shared<%s>(); }\n\n" % (cls, cls, cls),
         "base::Error %s::WriteToRequest(restruntime::ClientRequest& r, const restruntime::RegistryPtr&) const {\n" % cls,
         "  RETURN_IF_ERROR(r.SetTimeout(timeout));\n"]
    for p in o.get("params", []):
        c.append(param_write(p))
    c.append("  return nullptr;\n}\n\n}  // namespace %s\n" % NS_OPS)
    return "".join(h), "".join(c)


def answer_limits(o, names, models):
    """The JSON limits of the OK answer: those of a listing for an operation that lists
    things (its name, or a list in its payload), those of one record otherwise."""
    ok = models.get(o["ok"])
    lists = o["id"].startswith("List") or any(f["kind"] in ("recordlist", "textlist")
                                               for f in (ok or {}).get("fields", []))
    return "base::kListAnswerLimits" if lists else "base::kObjectAnswerLimits"


def gen_responses(o, names, models):
    oid = o["id"]
    ok_ref = o["ok"]
    default_ref = o.get("default", "GooglerpcStatus")
    any_ok = ok_ref == ANY_PAYLOAD or names[ok_ref] == "any"
    path = o["path"]
    method = o["method"]
    h = [HEADER, "#pragma once\n\n#include <any>\n#include <memory>\n#include <string>\n\n",
         '#include "qorv-sdk/restruntime/operation.h"\n']
    for r in sorted({ok_ref, default_ref} - {ANY_PAYLOAD}):
        h.append('#include "%s/models/%s.h"\n' % (INC, snake(r)))
    h.append("\nnamespace %s {}\n\nnamespace %s {\n\nnamespace models = %s;\n\n" % (NS_MODELS, NS_OPS, NS_MODELS))
    base_ok = "restruntime::AnyOK" if any_ok else "restruntime::RecordOK<models::%s>" % ok_ref
    h.append("// The operation's fixed parts and the limits of its answers.\n")
    h.append("inline constexpr restruntime::OperationInfo k%sOperation{%s, %s, %s, %s, base::kObjectAnswerLimits};\n\n"
             % (oid, cstr(oid), cstr(method), cstr(path), answer_limits(o, names, models)))
    h.append("// Status 200 of %s.\n" % oid)
    h.append("class %sOK : public %s {\n public:\n" % (oid, base_ok))
    h.append("  std::string Error() const;\n  std::string String() const { return Error(); }\n};\n")
    h.append("std::shared_ptr<%sOK> New%sOK();\n\n" % (oid, oid))
    h.append("// Any other status of %s, with the service's status.\n" % oid)
    h.append("class %sDefault : public restruntime::DefaultAnswer<models::%s> {\n public:\n" % (oid, default_ref))
    h.append("  explicit %sDefault(int code) : DefaultAnswer(code) {}\n" % oid)
    h.append("  std::string Error() const;\n  std::string String() const { return Error(); }\n")
    h.append("  std::string Message() const override { return Error(); }\n};\n")
    h.append("std::shared_ptr<%sDefault> New%sDefault(int code);\n\n" % (oid, oid))
    h.append("// Reads the answer of %s.\n" % oid)
    h.append("class %sReader : public restruntime::ClientResponseReader {\n public:\n" % oid)
    h.append("  explicit %sReader(restruntime::RegistryPtr f) : formats(std::move(f)) {}\n" % oid)
    # Defined in the operation's own unit: reading an answer instantiates the
    # whole model reader, which every includer of the header would otherwise
    # compile again.
    h.append("  base::Result<std::any> ReadResponse(const restruntime::ClientResponse& resp,\n")
    h.append("                                      const restruntime::Consumer& consumer) const override;\n")
    h.append("  restruntime::RegistryPtr formats;\n};\n\n")
    h.append("}  // namespace %s\n" % NS_OPS)
    ok_text = "[%s %s][%%d] %sOK  %%+v" % (method, path, lower_first(oid))
    def_text = "[%s %s][%%d] %s default  %%+v" % (method, path, oid)
    c = [HEADER, '#include "%s/client/secret_service/%s_responses.h"\n\n' % (INC, snake(oid)),
         '#include "base/fmt.h"\n\n',
         "namespace %s {\n\n" % NS_OPS,
         "std::shared_ptr<%sOK> New%sOK() { return std::make_shared<%sOK>(); }\n\n" % (oid, oid, oid),
         "std::string %sOK::Error() const { return base::Sprintf(%s, 200, PayloadText()); }\n\n" % (oid, cstr(ok_text)),
         "std::shared_ptr<%sDefault> New%sDefault(int code) { return std::make_shared<%sDefault>(code); }\n\n" % (oid, oid, oid),
         "std::string %sDefault::Error() const { return base::Sprintf(%s, _statusCode, PayloadText()); }\n\n" % (oid, cstr(def_text)),
         "base::Result<std::any> %sReader::ReadResponse(const restruntime::ClientResponse& resp,\n" % oid,
         "                                              const restruntime::Consumer& consumer) const {\n",
         "  return restruntime::ReadAnswer<%sOK, %sDefault>(k%sOperation, resp, consumer, formats);\n}\n\n" % (oid, oid, oid),
         "}  // namespace %s\n" % NS_OPS]
    return "".join(h), "".join(c)


def service_order(ops):
    order = [o["id"] for o in ops]
    out, placed = [], False
    for oid in order:
        if not placed and oid > "SetTransport":
            out.append("SetTransport")
            placed = True
        out.append(oid)
    if not placed:
        out.append("SetTransport")
    return out


def gen_service(ops):
    order = service_order(ops)
    h = [HEADER, "#pragma once\n\n#include <memory>\n#include <mutex>\n#include <vector>\n\n",
         '#include "qorv-sdk/restruntime/operation.h"\n']
    for o in ops:
        h.append('#include "%s/client/secret_service/%s_parameters.h"\n' % (INC, snake(o["id"])))
        h.append('#include "%s/client/secret_service/%s_responses.h"\n' % (INC, snake(o["id"])))
    h.append("\nnamespace %s {\n\nusing ClientOption = restruntime::ClientOption;\n\n" % NS_OPS)

    def sig(oid, virtual):
        pre = "  virtual " if virtual else "  "
        return ("%sbase::Result<std::shared_ptr<%sOK>> %s(std::shared_ptr<%sParams> params,\n"
                "      restruntime::ClientAuthInfoWriterPtr authInfo, const std::vector<ClientOption>& opts = {})"
                % (pre, oid, oid, oid))

    h.append("// Every operation of the secrets service REST client.\nclass ClientService {\n public:\n")
    h.append("  virtual ~ClientService() = default;\n")
    for oid in order:
        if oid == "SetTransport":
            h.append("  virtual void SetTransport(restruntime::ClientTransportPtr transport) = 0;\n")
        else:
            h.append(sig(oid, True) + " = 0;\n")
    h.append("};\n\n")
    h.append("// The service client: one transport and one string-format registry for every operation.\n")
    h.append("class Client : public ClientService {\n public:\n")
    h.append("  Client(restruntime::ClientTransportPtr transport, restruntime::RegistryPtr formats)\n")
    h.append("      : transport_(std::move(transport)), formats_(std::move(formats)) {}\n")
    for oid in order:
        if oid == "SetTransport":
            h.append("  // Replaces the transport. Safe while operations run: a running operation keeps\n")
            h.append("  // the transport it started with; the next one takes the new transport.\n")
            h.append("  void SetTransport(restruntime::ClientTransportPtr transport) override;\n")
        else:
            h.append(sig(oid, False) + " override;\n")
    h.append("\n  restruntime::ClientTransportPtr transport() const;\n")
    h.append("  const restruntime::RegistryPtr& formats() const { return formats_; }\n")
    h.append("\n private:\n  mutable std::mutex mu_;  // guards transport_\n")
    h.append("  restruntime::ClientTransportPtr transport_;\n  restruntime::RegistryPtr formats_;\n};\n\n")
    h.append("// A new client on the transport with the registry.\n")
    h.append("std::shared_ptr<ClientService> New(restruntime::ClientTransportPtr transport, restruntime::RegistryPtr formats);\n\n")
    h.append("}  // namespace %s\n" % NS_OPS)

    c = [HEADER, '#include "%s/client/secret_service/secret_service_client.h"\n\n' % INC,
         "namespace %s {\n\n" % NS_OPS,
         "std::shared_ptr<ClientService> New(restruntime::ClientTransportPtr transport, restruntime::RegistryPtr formats) {\n",
         "  return std::make_shared<Client>(std::move(transport), std::move(formats));\n}\n\n",
         "void Client::SetTransport(restruntime::ClientTransportPtr transport) {\n",
         "  std::lock_guard<std::mutex> lock(mu_);\n  transport_ = std::move(transport);\n}\n\n",
         "restruntime::ClientTransportPtr Client::transport() const {\n",
         "  std::lock_guard<std::mutex> lock(mu_);\n  return transport_;\n}\n\n"]
    c.append("}  // namespace %s\n" % NS_OPS)
    # The methods go into parts of a few operations each: every method
    # instantiates the operation pattern for its own types, and one unit
    # holding them all would take gigabytes to compile.
    methods = [oid for oid in order if oid != "SetTransport"]
    parts = []
    for chunk in chunks(methods, CLIENT_METHODS_PER_PART):
        p = [HEADER, '#include "%s/client/secret_service/secret_service_client.h"\n\n' % INC, "namespace %s {\n\n" % NS_OPS]
        for oid in chunk:
            p.append("base::Result<std::shared_ptr<%sOK>> Client::%s(std::shared_ptr<%sParams> params,\n" % (oid, oid, oid))
            p.append("    restruntime::ClientAuthInfoWriterPtr authInfo, const std::vector<ClientOption>& opts) {\n")
            p.append("  return restruntime::Call<%sOK, %sDefault, %sParams, %sReader>(k%sOperation, transport(), formats_,\n"
                     % (oid, oid, oid, oid, oid))
            p.append("                                                           std::move(params), std::move(authInfo), opts);\n}\n\n")
        p.append("}  // namespace %s\n" % NS_OPS)
        parts.append("".join(p))
    return "".join(h), "".join(c), parts


def gen_operation_table(ops):
    """A table of every operation with a uniform caller, for callers that walk the whole set (tests among them)."""
    h = HEADER + """#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "%(inc)s/client/secret_service/secret_service_client.h"

namespace %(ns)s {

// One parameter of an operation as the schema gives it.
struct ParamInfo {
  const char* name;  // the parameters record's field
  const char* in;    // "path", "query" or "body"
  const char* key;   // the path or query name; empty for the body
  const char* type;  // "string", "int64", "bool" or "stringlist"; empty for the body
};

struct OperationEntry {
  const char* id;
  const char* method;
  const char* path;  // the path pattern
  const char* ok;    // the OK payload's model, or "any"
  std::vector<ParamInfo> params;
  // Calls the operation on the service with every text path value set to text,
  // every 64-bit path value set to number, no query value and no body.
  base::Error (*call)(ClientService& service, const std::string& text, int64_t number);
};

// Every operation, in schema order.
const std::vector<OperationEntry>& AllOperations();

}  // namespace %(ns)s
""" % {"inc": INC, "ns": NS_OPS}
    c = [HEADER, '#include "%s/client/secret_service/operation_table.h"\n\n' % INC, "namespace %s {\n\nnamespace {\n\n" % NS_OPS]
    for o in ops:
        oid = o["id"]
        text_used = any(p["in"] == "path" and p["type"] == "string" for p in o.get("params", []))
        num_used = any(p["in"] == "path" and p["type"] == "int64" for p in o.get("params", []))
        c.append("base::Error Call%s(ClientService& service, const std::string&%s, int64_t%s) {\n" %
                 (oid, " text" if text_used else "", " number" if num_used else ""))
        c.append("  auto params = New%sParams();\n" % oid)
        for p in o.get("params", []):
            if p["in"] == "path":
                c.append("  params->Set%s(%s);\n" % (p["name"], "text" if p["type"] == "string" else "number"))
        c.append("  auto result = service.%s(params, nullptr);\n" % oid)
        c.append("  return result.ok() ? base::Error() : result.error();\n}\n\n")
    c.append("}  // namespace\n\nconst std::vector<OperationEntry>& AllOperations() {\n")
    c.append("  static const std::vector<OperationEntry> kOperations = {\n")
    for o in ops:
        ps = ", ".join("{%s, %s, %s, %s}" % (cstr(p["name"]), cstr(p["in"]), cstr(p.get("key", "")), cstr(p.get("type", "")))
                       for p in o.get("params", []))
        c.append("      {%s, %s, %s, %s, {%s}, &Call%s},\n" % (cstr(o["id"]), cstr(o["method"]), cstr(o["path"]),
                                                          cstr(o["ok"]), ps, o["id"]))
    c.append("  };\n  return kOperations;\n}\n\n}  // namespace %s\n" % NS_OPS)
    return h, "".join(c)


def gen_client_unit():
    h = HEADER + """#pragma once

#include <memory>
#include <string>
#include <vector>

#include "%(inc)s/client/secret_service/secret_service_client.h"

namespace %(ns)s {

// The platform API host of the default transport configuration.
inline constexpr const char* kDefaultHost = "api.cloud.qorv.com";
inline constexpr const char* kDefaultBasePath = "/";

// Where the runtime's transport sends requests.
struct TransportConfig {
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
};

// The platform API host, base path "/" and the single scheme "https".
std::shared_ptr<TransportConfig> DefaultTransportConfig();

// The complete client.
struct CloudTreskSecrets {
  std::shared_ptr<secret_service::ClientService> SecretService;
  restruntime::ClientTransportPtr Transport;
  // Moves the client and its service to another transport.
  void SetTransport(restruntime::ClientTransportPtr transport);
};

// A complete client on the transport; an absent registry means the runtime's default.
std::shared_ptr<CloudTreskSecrets> New(restruntime::ClientTransportPtr transport, restruntime::RegistryPtr formats);
// A client on a new runtime transport for the configuration (the default one when absent).
std::shared_ptr<CloudTreskSecrets> NewHTTPClientWithConfig(restruntime::RegistryPtr formats, const TransportConfig* cfg);
std::shared_ptr<CloudTreskSecrets> NewHTTPClient(restruntime::RegistryPtr formats);

// The default client, NewHTTPClient with no registry: built once, on first
// use. The program builds it at start-up with its other start-up tables;
// building it opens no connection.
const std::shared_ptr<CloudTreskSecrets>& DefaultClient();
// True once DefaultClient has been built.
bool DefaultClientBuilt();

}  // namespace %(ns)s
""" % {"inc": INC, "ns": NS_CLIENT}
    c = HEADER + """#include "%(inc)s/client/cloud_tresk_secrets_client.h"

#include <atomic>

namespace %(ns)s {

namespace {
// The platform API is reached over https only: its requests carry the platform's token.
const std::vector<std::string> kDefaultSchemes = {"https"};
}  // namespace

std::shared_ptr<TransportConfig> DefaultTransportConfig() {
  return std::make_shared<TransportConfig>(TransportConfig{kDefaultHost, kDefaultBasePath, kDefaultSchemes});
}

void CloudTreskSecrets::SetTransport(restruntime::ClientTransportPtr transport) {
  Transport = transport;
  if (SecretService) SecretService->SetTransport(std::move(transport));
}

std::shared_ptr<CloudTreskSecrets> New(restruntime::ClientTransportPtr transport, restruntime::RegistryPtr formats) {
  if (!formats) formats = restruntime::DefaultRegistry();
  auto cli = std::make_shared<CloudTreskSecrets>();
  cli->Transport = transport;
  cli->SecretService = secret_service::New(std::move(transport), std::move(formats));
  return cli;
}

std::shared_ptr<CloudTreskSecrets> NewHTTPClientWithConfig(restruntime::RegistryPtr formats, const TransportConfig* cfg) {
  std::shared_ptr<TransportConfig> def;
  if (!cfg) {
    def = DefaultTransportConfig();
    cfg = def.get();
  }
  auto transport = std::make_shared<restruntime::Runtime>(cfg->Host, cfg->BasePath, cfg->Schemes);
  return New(std::move(transport), std::move(formats));
}

std::shared_ptr<CloudTreskSecrets> NewHTTPClient(restruntime::RegistryPtr formats) {
  return NewHTTPClientWithConfig(std::move(formats), nullptr);
}

namespace {
std::atomic<bool> default_client_built{false};
}  // namespace

const std::shared_ptr<CloudTreskSecrets>& DefaultClient() {
  static const std::shared_ptr<CloudTreskSecrets> client = [] {
    auto c = NewHTTPClient(nullptr);
    default_client_built = true;
    return c;
  }();
  return client;
}

bool DefaultClientBuilt() { return default_client_built; }

}  // namespace %(ns)s
""" % {"inc": INC, "ns": NS_CLIENT}
    return h, c


def gen_models_aggregate(schema):
    h = [HEADER, "#pragma once\n\n"]
    for e in schema.get("enums", []):
        h.append('#include "%s/models/%s.h"\n' % (INC, snake(e["name"])))
    for m in schema.get("models", []):
        h.append('#include "%s/models/%s.h"\n' % (INC, snake(m["name"])))
    return "".join(h)


def gen_model_table(schema):
    """A table of every enumeration and model, for callers that walk the whole set (tests among them)."""
    h = HEADER + """#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace %(ns)s {

// One field of a record as the schema gives it.
struct FieldInfo {
  const char* json;   // the JSON key
  const char* name;   // the field's name
  const char* kind;   // the schema's field kind
  const char* ref;    // the referred record or enumeration; empty for none
  bool sensitive;     // holds a secret: redacted in every text
};

// What a record does with a JSON text.
struct ModelProbe {
  std::string written;     // MarshalBinary of the record read
  std::string text;        // its "%%+v" text
  std::string validation;  // the text of Validate's failure; empty on success
};

// One model: a record with its fields, or an empty type (any JSON value).
struct ModelInfo {
  const char* name;
  bool any;
  std::vector<FieldInfo> fields;
  // Reads the JSON text with UnmarshalBinary and fills out; null for empty types.
  base::Error (*probe)(std::string_view json, ModelProbe* out);
};

struct EnumInfo {
  const char* name;
  const std::vector<std::string>& (*allowed)();
};

// Every model and enumeration, in schema order.
const std::vector<ModelInfo>& AllModels();
const std::vector<EnumInfo>& AllEnums();

}  // namespace %(ns)s
""" % {"ns": NS_MODELS}
    # The models' rows are made in parts of a few models each (every row
    # instantiates the model's reading, writing and text): one unit holding
    # them all would take gigabytes to compile.
    models = schema.get("models", [])
    model_parts = chunks(models, MODEL_TABLE_ROWS_PER_PART)
    c = [HEADER, '#include "%s/models/model_table.h"\n\n' % INC, '#include "%s/models/models.h"\n\n' % INC,
         "namespace %s {\n\n" % NS_MODELS]
    for i in range(len(model_parts)):
        c.append("void AppendModelTablePart%d(std::vector<ModelInfo>* rows);\n" % i)
    c.append("\nconst std::vector<ModelInfo>& AllModels() {\n  static const std::vector<ModelInfo> kModels = [] {\n")
    c.append("    std::vector<ModelInfo> rows;\n    rows.reserve(%d);\n" % len(models))
    for i in range(len(model_parts)):
        c.append("    AppendModelTablePart%d(&rows);\n" % i)
    c.append("    return rows;\n  }();\n  return kModels;\n}\n\n")
    c.append("const std::vector<EnumInfo>& AllEnums() {\n  static const std::vector<EnumInfo> kEnums = {\n")
    for e in schema.get("enums", []):
        c.append("      {%s, &%s::Allowed},\n" % (cstr(e["name"]), e["name"]))
    c.append("  };\n  return kEnums;\n}\n\n}  // namespace %s\n" % NS_MODELS)
    parts = []
    for i, part in enumerate(model_parts):
        p = [HEADER, '#include "%s/models/model_table.h"\n\n' % INC]
        for m in part:
            p.append('#include "%s/models/%s.h"\n' % (INC, snake(m["name"])))
        p.append("\nnamespace %s {\n\nnamespace {\n\n" % NS_MODELS)
        p.append("template <class T>\nbase::Error Probe(std::string_view json, ModelProbe* out) {\n"
                 "  T m;\n  RETURN_IF_ERROR(m.UnmarshalBinary(json));\n  ASSIGN_OR_RETURN(out->written, m.MarshalBinary());\n"
                 "  out->text = restruntime::RefText(std::make_shared<T>(m));\n"
                 "  base::Error err = m.Validate(nullptr);\n  out->validation = err ? err.Message() : std::string();\n"
                 "  return nullptr;\n}\n\n}  // namespace\n\n")
        p.append("void AppendModelTablePart%d(std::vector<ModelInfo>* rows) {\n" % i)
        for m in part:
            if m.get("any"):
                p.append("  rows->push_back({%s, true, {}, nullptr});\n" % cstr(m["name"]))
                continue
            fs = ", ".join("{%s, %s, %s, %s, %s}" % (cstr(f["json"]), cstr(f["name"]), cstr(f["kind"]), cstr(f.get("ref", "")),
                                                    "true" if f.get("sensitive") else "false") for f in m["fields"])
            p.append("  rows->push_back({%s, false, {%s}, &Probe<%s>});\n" % (cstr(m["name"]), fs, m["name"]))
        p.append("}\n\n}  // namespace %s\n" % NS_MODELS)
        parts.append("".join(p))
    return h, "".join(c), parts


def generate(schema):
    names = check(schema)
    files = {}
    for e in schema.get("enums", []):
        h, c = gen_enum(e)
        files["models/%s.h" % snake(e["name"])] = h
        files["models/%s.cpp" % snake(e["name"])] = c
    for m in schema.get("models", []):
        h, c = gen_any_model(m) if m.get("any") else gen_record(m, names)
        files["models/%s.h" % snake(m["name"])] = h
        files["models/%s.cpp" % snake(m["name"])] = c
    files["models/models.h"] = gen_models_aggregate(schema)
    h, c, parts = gen_model_table(schema)
    files["models/model_table.h"] = h
    files["models/model_table.cpp"] = c
    for i, part in enumerate(parts):
        files["models/model_table_part%d.cpp" % i] = part
    ops = schema.get("operations", [])
    for o in ops:
        for p in o.get("params", []):
            if p["in"] == "body" and names[p["ref"]] == "any":
                p["any"] = True  # a body of any JSON value, held in the record itself
    for o in ops:
        h, c = gen_params(o)
        files["client/secret_service/%s_parameters.h" % snake(o["id"])] = h
        files["client/secret_service/%s_parameters.cpp" % snake(o["id"])] = c
        h, c = gen_responses(o, names, {m["name"]: m for m in schema.get("models", [])})
        files["client/secret_service/%s_responses.h" % snake(o["id"])] = h
        files["client/secret_service/%s_responses.cpp" % snake(o["id"])] = c
    h, c, parts = gen_service(ops)
    files["client/secret_service/secret_service_client.h"] = h
    files["client/secret_service/secret_service_client.cpp"] = c
    for i, part in enumerate(parts):
        files["client/secret_service/secret_service_client_part%d.cpp" % i] = part
    h, c = gen_operation_table(ops)
    files["client/secret_service/operation_table.h"] = h
    files["client/secret_service/operation_table.cpp"] = c
    h, c = gen_client_unit()
    files["client/cloud_tresk_secrets_client.h"] = h
    files["client/cloud_tresk_secrets_client.cpp"] = c
    return files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--schema", required=True)
    ap.add_argument("--out")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--stamp")
    args = ap.parse_args()
    try:
        with open(args.schema, encoding="utf-8") as f:
            try:
                schema = json.load(f)
            except json.JSONDecodeError as e:
                fail("not valid JSON: %s" % e)
        files = generate(schema)
    except SchemaError as e:
        print("%s: schema error: %s" % (args.schema, e), file=sys.stderr)
        return 1
    if args.check:
        return 0
    if not args.out:
        print("--out is required", file=sys.stderr)
        return 2
    if args.list:
        for name in sorted(files):
            print(os.path.join(args.out, name))
        return 0
    for name, text in files.items():
        path = os.path.join(args.out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != text:  # keep timestamps of unchanged files
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
