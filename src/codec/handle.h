// The MessagePack handle: options, registered extensions and implementations.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "codec/types.h"

namespace codec {

struct DecodeOptions {
  // The types built for a map or an array arriving for an empty dynamic value
  // (TypeOf<std::map<std::string, Value>>() and the like); null: Value::Map and
  // Value::Array. A type of the wrong kind fails the decode.
  const TypedValue::Ops* MapType = nullptr;
  const TypedValue::Ops* SliceType = nullptr;
  int64_t MaxInitLen = 0;        // cap on first allocations (elements); 0: 256 KiB worth
  int64_t ReaderBufferSize = 0;  // > 0: streams are read through a read-ahead buffer
  int16_t MaxDepth = 0;          // deepest nesting accepted (<= 0: 1024), at most what the decoding thread's stack holds
  bool ErrorIfNoField = false;
  bool ErrorIfNoArrayExpand = false;
  bool SignedInteger = false;
  bool MapValueReset = false;
  bool SliceElementReset = false;  // elements of declared types start from their zero value; built-in kinds never
  bool InterfaceReset = false;
  bool InternString = false;
  bool PreferArrayOverSlice = false;  // kept for completeness; dynamic arrays are always sequences
  bool DeleteOnNilMapValue = false;
  bool RawToString = false;
};

struct EncodeOptions {
  int64_t WriterBufferSize = 0;  // < 1: 1024
  bool StructToArray = false;
  bool Canonical = false;
  bool CheckCircularRef = false;
  bool RecursiveEmptyCheck = false;
  bool Raw = false;
  bool StringToRaw = false;
};

// An extension: turns a value of its registered type into the bytes of an
// extension value and back. The value is passed by address (the registered type).
class Ext {
 public:
  virtual ~Ext() = default;
  // The value's bytes; a nil result is written as nil. An error fails the encode.
  virtual base::Result<Bytes> WriteExt(const void* value) = 0;
  // Fills dst from the bytes (which it must not keep). An error fails the decode.
  virtual base::Error ReadExt(void* dst, std::string_view data) = 0;
  // Value-level conversions; the MessagePack drivers never call them.
  virtual base::Result<Value> ConvertExt(const void* value);
  virtual base::Error UpdateExt(void* dst, const Value& v);
};

// Byte-level extensions are extensions: the MessagePack drivers only call
// WriteExt and ReadExt.
using BytesExt = Ext;

struct ExtEntry {
  const void* rtid = nullptr;
  uint64_t tag = 0;
  std::shared_ptr<Ext> ext;  // may be absent
  std::string type_name;
  // Builds values of the registered type when an extension with this tag
  // arrives for an empty dynamic value; null when the type has no default value.
  const TypedValue::Ops* ops = nullptr;
};

// Makes new objects of an implementation for null references to an abstract
// (interface) type; see MsgpackHandle::Intf2Impl.
struct ImplEntry {
  const void* intf = nullptr;  // TypeId of the interface type
  void* (*make)() = nullptr;   // a new implementation object as an interface pointer; null: no mapping
};

class MsgpackHandle {
 public:
  // Shared (BasicHandle) options.
  DecodeOptions decode;
  EncodeOptions encode;
  bool TimeNotBuiltin = false;  // accepted; points in time always use the format's own time form
  bool ExplicitRelease = false;
  // MessagePack options.
  bool NoFixedNum = false;
  bool WriteExt = false;
  bool PositiveIntUnsigned = false;

  std::string_view Name() const { return "msgpack"; }

  // Registers an extension for a declared type T (a record, an enumeration or
  // another class type); registering it again replaces tag and extension. The
  // point-in-time, Raw and RawExt types are accepted and ignored. Registration
  // happens before the handle is shared.
  template <class T>
  base::Error SetExt(uint64_t tag, std::shared_ptr<codec::Ext> ext);
  // Registers typed functions as the extension of T. A missing function
  // registers the tag without an extension.
  template <class T>
  base::Error AddExt(uint64_t tag, std::function<base::Result<Bytes>(const T&)> enc,
                     std::function<base::Error(T&, std::string_view)> dec);
  template <class T>
  base::Error SetBytesExt(uint64_t tag, std::shared_ptr<codec::Ext> ext) {
    return SetExt<T>(tag, std::move(ext));
  }

  // Null references to Intf (std::unique_ptr<Intf>, std::shared_ptr<Intf>)
  // that a value arrives for get a new Impl; Intf needs a virtual destructor.
  // Registering again replaces the implementation.
  template <class Intf, class Impl>
  base::Error Intf2Impl();
  // Removes the implementation of Intf.
  template <class Intf>
  base::Error Intf2ImplClear();
  // The implementation factory for an interface type id, or null.
  void* (*FindImpl(const void* intf) const)() {
    for (const auto& e : impls_)
      if (e.intf == intf) return e.make;
    return nullptr;
  }
  bool HasImpls() const { return !impls_.empty(); }

  // The registration for a type id, or null.
  const ExtEntry* FindExt(const void* rtid) const {
    for (const auto& e : exts_)
      if (e.rtid == rtid) return &e;
    return nullptr;
  }
  // The first registration with the tag, or null.
  const ExtEntry* FindExtByTag(uint64_t tag) const {
    for (const auto& e : exts_)
      if (e.tag == tag) return &e;
    return nullptr;
  }
  bool HasExts() const { return !exts_.empty(); }

  int16_t MaxDepthOrDefault() const { return decode.MaxDepth > 0 ? decode.MaxDepth : 1024; }

 private:
  std::vector<ExtEntry> exts_;
  std::vector<ImplEntry> impls_;
};

// The process-wide handle of the RPC framing: every option at its zero value.
MsgpackHandle& DefaultHandle();

}  // namespace codec
