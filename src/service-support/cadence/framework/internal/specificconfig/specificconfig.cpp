/*
 * Keeps per-type configuration in a context as one table keyed by kind and name. WithContext
 * copies the table it finds, sets one entry and returns a derived context holding the copy;
 * FromContext looks an entry up by the same key. Both check the kind before touching the table.
 */
#include "service-support/cadence/framework/internal/specificconfig/specificconfig.h"

#include <map>
#include <utility>

namespace servicesupport::specificconfig {
namespace {

// Activity and workflow types of the same name have separate entries.
using Table = std::map<std::pair<int, std::string>, std::any>;
inline const base::ContextKey<Table> kTableKey{"specificconfig"};

bool Valid(Kind k) { return k == Kind::Activity || k == Kind::Workflow; }

}  // namespace

base::Result<base::Context> WithContext(const base::Context& ctx, Kind kind, const std::string& name, std::any value) {
  if (!Valid(kind)) return base::StatusErr(base::Code::InvalidArgument, "invalid type given to WithContext");
  const Table* old = ctx.Value(kTableKey);
  // The copy leaves ctx's own table unchanged; setting a name again replaces its entry in the new
  // context only.
  Table t = old ? *old : Table{};
  t[{static_cast<int>(kind), name}] = std::move(value);
  return ctx.WithValue(kTableKey, std::move(t));
}

base::Result<std::any> FromContext(const base::Context& ctx, Kind kind, const std::string& name) {
  if (!Valid(kind)) return base::StatusErr(base::Code::InvalidArgument, "invalid type given to WithContext");
  const Table* t = ctx.Value(kTableKey);
  // A missing table and a missing entry both give a successful, empty std::any, so callers test
  // has_value() rather than ok().
  if (!t) return std::any();
  auto it = t->find({static_cast<int>(kind), name});
  return it == t->end() ? std::any() : it->second;
}

}  // namespace servicesupport::specificconfig
