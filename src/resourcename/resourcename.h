// Resource names: the platform's textual addresses of resources, such as
// "secrets/project/<project-id>/gateway-pool/<gateway-pool-name>", and their
// conversion to location links.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "location/location.h"
#include "service-support/validation/validation.h"

namespace resourcename {

// One type and name pair of a resource name.
struct Part {
  std::string Type;
  std::string Name;
};

// Checks a resource name against the grammar: organization/<name>, project/<name>,
// or <namespace>/<type>/<name>[/<type>/<name>...].
base::Error Validate(const std::string& name);

// Turns a project-level resource name (<service>/project/<project UUID>/<type>/<slug>
// or <service>/project/<project UUID>/geo/<geography>/<type>/<slug>) into a checked
// link. An empty organization id leaves the link without one.
base::Result<location::Link> ToLink(const std::string& name, const std::string& organization_id);

// Rules for the validation framework: a resource name (empty passes) and a name part.
const servicesupport::validation::RulePtr& ResourceNameRule();
const servicesupport::validation::RulePtr& NamePartRule();

// The pair form: the namespace and its type/name pairs.
struct Parsed {
  std::string Namespace;
  std::vector<Part> Parts;
};
base::Result<Parsed> parse(const std::string& name);

}  // namespace resourcename
