// Identifiers that providers put into the paths of outside APIs' URLs
// (".../databaseUsers/admin/<username>", ".../Keys/<sid>.json").
//
// Such a value is escaped as one path segment, but escaping cannot make an
// empty or blank value, one padded with white space or holding invisible
// characters (controls such as NUL, format characters such as a zero-width
// space or a byte-order mark), or a dot segment, name the resource: the
// request would address the collection, its parent or a resource that cannot
// exist, and a "not found" answer to it would read as a resource already
// gone.
//
//     RETURN_IF_ERROR(builtin::CheckPathIdentifier("username", username));
#pragma once

#include <string_view>

#include "base/error.h"

namespace credentialprovider::builtin {

// Why value cannot name an outside object wherever it is sent (a form
// field, a JSON member, a quoted SQL identifier, a login name): "cannot be
// empty", "cannot be blank", "cannot begin or end with white space",
// "cannot contain control or format characters"; or "" when it can. Inner
// spaces and letters of any script ("José", "名前") pass.
std::string_view IdentifierFault(std::string_view value);

// InvalidArgument "<field> <why>" when value cannot name an outside object
// (IdentifierFault), else no error. Steps call it before any outside call,
// a token fetch included, for the identifiers that do not go into a path.
base::Error CheckIdentifier(std::string_view field, std::string_view value);

// Why value cannot name a resource as one path segment: IdentifierFault's
// reasons, "cannot be \".\" or \"..\"", "cannot contain \"/\""; or "" when
// it can.
std::string_view PathSegmentFault(std::string_view value);

// InvalidArgument "<field> <why>" when value cannot name a resource as one
// path segment (PathSegmentFault), else no error. Steps call it before any
// outside call that puts the value into a path.
base::Error CheckPathIdentifier(std::string_view field, std::string_view value);

}  // namespace credentialprovider::builtin
