/*
 * Flattens the caller's principal from the context's Sigilet into one record, with the kind as
 * text and its details cut down to a name and an e-mail.
 */
#include "internal/service/iam/iam.h"

#include "base/fmt.h"
#include "identity-token/sigilet.h"
#include "protoschema/json.h"
#include "quillmarn/cloud/internal/iam/iam.pb.h"

namespace internal::service::iam {

using IdentityPrincipal = quillmarn::cloud::internal::iam::Principal;

std::string PrincipalTypeName(int type) { return protoschema::EnumText(static_cast<IdentityPrincipal::Type>(type)); }

base::Result<quillmarn::cloud::internal::secrets::Principal> GetPrincipalFromContext(const base::Context& ctx) {
  auto sigilet = identitytoken::FromContext(ctx);
  if (!sigilet.ok()) return base::Errorf("failed to read sigilet: %w", sigilet.error());
  // A Sigilet without a principal reads as the empty principal: no id and
  // "TYPE_UNSET", which no caller of this record accepts as an identity.
  const IdentityPrincipal& p = (*sigilet)->principal();
  quillmarn::cloud::internal::secrets::Principal out;
  out.set_id(p.id());
  out.set_type(PrincipalTypeName(p.type()));
  switch (p.type()) {
    case IdentityPrincipal::TYPE_USER:
      // The details must match the kind: TYPE_USER holding service details keeps its id and kind,
      // but its name and e-mail stay empty.
      if (p.has_user()) {
        out.set_name(p.user().full_name());
        out.set_email(p.user().email());
      }
      break;
    case IdentityPrincipal::TYPE_SERVICE:
      if (p.has_service()) out.set_name(p.service().name());
      break;
    case IdentityPrincipal::TYPE_INTERNAL_OPERATOR:
      if (p.has_internal_operator()) out.set_name(p.internal_operator().id());
      break;
    // Kinds without a case, such as TYPE_GROUP or an unlisted 42, carry only id and kind.
    default:
      break;
  }
  return out;
}

}  // namespace internal::service::iam
