/*
 * Collects the schema packages that static constructors announce and, on request, resolves their
 * files in protobuf's generated pool, recording them in an order where imports come first.
 * PackageRegistrar appends to one process-wide State. RegisterSchemas sorts a copy of that list,
 * adds libprotobuf's own files and hands each file to a Registrar, which walks imports
 * depth-first. State's mutex covers announcing, registering and the queries. FindInvalidUTF8 and
 * FileProto stand apart: they work on the message or descriptor passed in and touch no shared
 * state.
 */
#include "protoschema/registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/api.pb.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/source_context.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/type.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "base/fmt.h"
#include "base/unicode.h"

namespace protoschema {

namespace pb = google::protobuf;

namespace {

// mu guards the other members. Once ran is true, result and files no longer change, while packages
// can still grow.
struct State {
  std::mutex mu;
  std::vector<Package> packages;  // in announcement order
  bool ran = false;
  base::Error result;
  // The descriptors belong to the generated pool, so nothing here frees them.
  std::vector<const pb::FileDescriptor*> files;
};

// A function-local static is built on first use, so PackageRegistrar constants in other
// translation units can reach it whatever order their constructors run in.
State& Global() {
  static State* s = new State();  // never destroyed: read by late static destructors too
  return *s;
}

// The well-known files libprotobuf itself carries. A statically linked
// program holds only the parts of libprotobuf it names, so one message of
// each file is named here: that links the file, whose descriptor then
// reaches the generated pool like any other.
void LinkWellKnownFiles() {
  static const pb::Descriptor* const kOnePerFile[] = {
      pb::Any::descriptor(),       pb::Api::descriptor(),           pb::FileDescriptorProto::descriptor(),
      pb::Duration::descriptor(),  pb::Empty::descriptor(),         pb::FieldMask::descriptor(),
      pb::SourceContext::descriptor(), pb::Struct::descriptor(),    pb::Timestamp::descriptor(),
      pb::Type::descriptor(),      pb::DoubleValue::descriptor(),
  };
  (void)kOnePerFile;
}

// Not announced through State: Ordered() adds it. The list need not follow imports, since
// Registrar pulls those forward. api.proto, for instance, imports source_context.proto and
// type.proto, which therefore register before it, and their own later turns in the list do
// nothing.
const Package& WellKnown() {
  LinkWellKnownFiles();
  static const Package p{Stage::kWellKnown,
                         "google.protobuf",
                         {"google/protobuf/any.proto", "google/protobuf/api.proto", "google/protobuf/descriptor.proto",
                          "google/protobuf/duration.proto", "google/protobuf/empty.proto",
                          "google/protobuf/field_mask.proto", "google/protobuf/source_context.proto",
                          "google/protobuf/struct.proto", "google/protobuf/timestamp.proto",
                          "google/protobuf/type.proto", "google/protobuf/wrappers.proto"}};
  return p;
}

class Registrar {
 public:
  Registrar(const std::vector<Package>& packages, std::vector<const pb::FileDescriptor*>* out) : out_(out) {
    for (const Package& p : packages) {
      // emplace keeps the first entry, so a file listed by two packages counts under the one that
      // sorts earlier.
      for (const std::string& f : p.files) stage_.emplace(f, p.stage);
    }
  }

  // Registers fd after the files it imports: those of its own package and
  // those announced by a package of the same stage are registered first;
  // any other import must be registered already.
  base::Error Register(const pb::FileDescriptor* fd, Stage stage) {
    std::vector<std::string> stack;
    return Register(fd, stage, &stack);
  }

 private:

  // Post-order walk: a file is appended to out_ after the loop over its imports has finished.
  // stack holds the names on the path from the starting file down to fd and serves to detect
  // cycles. If a imports b and b imports a, the second visit to a reports that a imports itself
  // through b.
  base::Error Register(const pb::FileDescriptor* fd, Stage stage, std::vector<std::string>* stack) {
    if (done_.count(fd) != 0) return nullptr;
    if (std::find(stack->begin(), stack->end(), fd->name()) != stack->end()) {
      return base::Errorf("schema file %q imports itself through %q", fd->name(), stack->back());
    }
    stack->push_back(fd->name());
    for (int i = 0; i < fd->dependency_count(); ++i) {
      const pb::FileDescriptor* dep = fd->dependency(i);
      if (done_.count(dep) != 0) continue;
      auto it = stage_.find(dep->name());
      bool same_stage = it != stage_.end() && it->second == stage;
      // package() is the protobuf package declared in the file, not Package::name. A kSecrets file
      // may import a kIdentity file because that stage is finished and the done_ test above skips
      // it. A kSecrets file importing a kServices file of another protobuf package ends here with
      // an error.
      if (dep->package() != fd->package() && !same_stage) {
        return base::Errorf("schema file %q imports %q, which no earlier schema package registered", fd->name(),
                            dep->name());
      }
      if (auto err = Register(dep, stage, stack)) return err;
    }
    stack->pop_back();
    done_.insert(fd);
    out_->push_back(fd);
    return nullptr;
  }

  std::map<std::string, Stage> stage_;
  std::set<const pb::FileDescriptor*> done_;
  // Not owned, and must outlive the Registrar. Files are appended as they complete, so those
  // before a failure stay in the list.
  std::vector<const pb::FileDescriptor*>* out_;
};

// Works on a copy, leaving the list in State as announced.
std::vector<Package> Ordered(const std::vector<Package>& announced) {
  std::vector<Package> all;
  all.push_back(WellKnown());
  all.insert(all.end(), announced.begin(), announced.end());
  std::sort(all.begin(), all.end(),
                   [](const Package& a, const Package& b) {
    // Announcement order follows static initialisation, which the linker
    // chooses: packages of one stage go by name instead.
    return a.stage != b.stage ? a.stage < b.stage : a.name < b.name;
  });
  return all;
}

}  // namespace

PackageRegistrar::PackageRegistrar(Stage stage, const char* name, std::initializer_list<const char*> files,
                                   bool discard_unknown_json) {
  Package p;
  p.stage = stage;
  p.discard_unknown_json = discard_unknown_json;
  p.name = name;
  // Copied into strings because the initializer list's array does not outlive the constructor
  // call.
  for (const char* f : files) p.files.emplace_back(f);
  State& s = Global();
  std::lock_guard<std::mutex> g(s.mu);
  s.packages.push_back(std::move(p));
}

base::Error RegisterSchemas() {
  State& s = Global();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.ran) return s.result;
  // Set before the work starts, so a failed run is not repeated either: a second pass with a fresh
  // Registrar would append the same files again. On success result is never assigned and stays
  // null, which is what later calls return.
  s.ran = true;
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  std::vector<Package> packages = Ordered(s.packages);
  Registrar r(packages, &s.files);
  for (const Package& p : packages) {
    for (const std::string& name : p.files) {
      // The lookup itself makes the pool build the file from its generated code. Null means that
      // code is absent from the program.
      const pb::FileDescriptor* fd = pool->FindFileByName(name);
      if (fd == nullptr) {
        s.result = base::Errorf("schema file %q of package %s is not linked into this program", name, p.name);
        return s.result;
      }
      if (auto err = r.Register(fd, p.stage)) {
        s.result = err;
        return s.result;
      }
    }
  }
  return nullptr;
}

// Returns a copy taken under the lock. After a failed RegisterSchemas() it holds the files
// completed before the error.
std::vector<const pb::FileDescriptor*> RegisteredFiles() {
  State& s = Global();
  std::lock_guard<std::mutex> g(s.mu);
  return s.files;
}

std::vector<Package> Packages() {
  State& s = Global();
  std::lock_guard<std::mutex> g(s.mu);
  return Ordered(s.packages);
}

bool DiscardsUnknownJSON(const std::string& file) {
  State& s = Global();
  std::lock_guard<std::mutex> g(s.mu);
  // Looks at announced packages alone. The well-known package is not among them, so its files give
  // false unless an announced package lists them too.
  for (const Package& p : s.packages) {
    if (p.discard_unknown_json && std::find(p.files.begin(), p.files.end(), file) != p.files.end()) return true;
  }
  return false;
}

const pb::FieldDescriptor* FindInvalidUTF8(const pb::Message& root) {
  // Explicit stack of messages still to check. The pointers lead into root, which must not change
  // during the walk.
  std::vector<const pb::Message*> pending{&root};
  std::vector<const pb::FieldDescriptor*> fields;
  std::string scratch;
  while (!pending.empty()) {
    const pb::Message* m = pending.back();
    pending.pop_back();
    if (const auto* st = dynamic_cast<const pb::Struct*>(m)) {
      // Its members from its map: the entries reflection reads would be
      // copies of all it holds, made by recursion.
      for (const auto& [key, value] : st->fields()) {
        // Field 0 of Struct is its map, so the descriptor returned is
        // google.protobuf.Struct.FieldsEntry.key.
        if (!base::ValidUTF8(key)) return pb::Struct::descriptor()->field(0)->message_type()->map_key();
        pending.push_back(&value);
      }
      continue;
    }
    const pb::Reflection* r = m->GetReflection();
    fields.clear();
    r->ListFields(*m, &fields);
    for (const pb::FieldDescriptor* f : fields) {
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        if (f->is_repeated()) {
          // Map fields arrive here too, as repeated entry messages whose key and value are then
          // checked like ordinary fields.
          for (int i = 0, n = r->FieldSize(*m, f); i < n; i++) pending.push_back(&r->GetRepeatedMessage(*m, f, i));
        } else {
          pending.push_back(&r->GetMessage(*m, f));
        }
        continue;
      }
      // Tests type() because bytes fields share the string cpp_type and may hold any bytes.
      if (f->type() != pb::FieldDescriptor::TYPE_STRING || f->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3) {
        continue;
      }
      if (f->is_repeated()) {
        for (int i = 0, n = r->FieldSize(*m, f); i < n; i++) {
          if (!base::ValidUTF8(r->GetRepeatedStringReference(*m, f, i, &scratch))) return f;
        }
      } else if (!base::ValidUTF8(r->GetStringReference(*m, f, &scratch))) {
        return f;
      }
    }
  }
  return nullptr;
}

pb::FileDescriptorProto FileProto(const pb::FileDescriptor* fd) {
  pb::FileDescriptorProto proto;
  fd->CopyTo(&proto);
  // Must follow CopyTo, because it fills in names on the field entries that CopyTo created.
  fd->CopyJsonNameTo(&proto);
  return proto;
}

}  // namespace protoschema
