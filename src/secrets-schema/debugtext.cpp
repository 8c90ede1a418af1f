/*
 * Renders a protobuf message as one line of text with the values of listed fields masked. A fixed
 * set of full field names decides what is masked. For each call, DebugText builds a fresh text
 * printer, lets RegisterSecrets walk the message's descriptor and the types reachable from it to
 * attach a masking value printer to the listed fields, and then prints. The walk looks at types,
 * not at the data, so it must finish before printing starts.
 */
#include "secrets-schema/debugtext.h"

#include <google/protobuf/text_format.h>

#include <set>
#include <string_view>

namespace secretsschema {

namespace {

// Full names of the fields that hold secret values. Map fields are named by
// their entry's value field.
const std::set<std::string_view>& SecretFields() {
  // Built once on first use and never freed, so it stays usable while other statics are destroyed.
  // Entries are compared with full_name() as exact text, so renaming a message, field or package
  // needs the same change here.
  static const auto* fields = new std::set<std::string_view>{
      // Opened secret values.
      "quillmarn.cloud.internal.secrets.OpenSecretStaticVersion.value",
      "quillmarn.cloud.internal.secrets.OpenSecretRotatingVersion.ValuesEntry.value",
      "quillmarn.cloud.internal.secrets.OpenSecretDynamicInstance.ValuesEntry.value",
      // Integration credentials.
      "quillmarn.cloud.internal.secrets.AwsAccessKeys.secret_access_key",
      "quillmarn.cloud.internal.secrets.GcpServiceAccountKey.credentials",
      "quillmarn.cloud.internal.secrets.AzureClientSecret.client_secret",
      "quillmarn.cloud.internal.secrets.TwilioStaticCredentials.api_key_secret",
      "quillmarn.cloud.internal.secrets.MongoDBAtlasStaticCredentials.api_private_key",
      "quillmarn.cloud.internal.secrets.ConfluentStaticCredentials.cloud_api_secret",
      "quillmarn.cloud.internal.secrets.PostgresStaticCredentials.connection_string",
      "quillmarn.cloud.internal.secrets.GitlabAccessToken.token",
      // Sync targets.
      "quillmarn.cloud.internal.secrets.AwsSmConnectionDetails.secret_access_key",
      "quillmarn.cloud.internal.secrets.AzureKvConnectionDetails.client_secret",
      "quillmarn.cloud.internal.secrets.GcpSmConnectionDetails.credentials",
      "quillmarn.cloud.internal.secrets.GhRepoConnectionDetails.token",
      "quillmarn.cloud.internal.secrets.GhOrgConnectionDetails.token",
      "quillmarn.cloud.internal.secrets.VercelProjectConnectionDetails.access_token",
      // Installations.
      "quillmarn.cloud.internal.secrets.VercelOAuthMetadata.access_token",
      "quillmarn.cloud.internal.secrets.SyncInstallation.connection_details_token",
      // Static credentials of rotating secrets.
      "quillmarn.cloud.internal.secrets.TwilioStaticCredentialsRequest.api_key_secret",
      "quillmarn.cloud.internal.secrets.MongoDBAtlasStaticCredentialsRequest.api_private_key",
      // Service requests and answers.
      "quillmarn.cloud.internal.secrets.CreateAppKVSecretRequest.value",
      "quillmarn.cloud.internal.secrets.CreateGatewayPoolResponse.client_secret",
      "quillmarn.cloud.internal.secrets.GetLatestVersionResponse.credential_token",
      "quillmarn.cloud.internal.secrets.StoreNextRotatedVersionRequest.next_credential_token",
      "quillmarn.cloud.internal.secrets.GetRevocableRotatedVersionResponse.credential_token",
      "quillmarn.cloud.internal.secrets.ListRevocableRotatedVersionsResponse.credential_tokens",
      "quillmarn.cloud.internal.secrets.CreateQorvGravelithSyncInstallationRequest.token",
      "quillmarn.cloud.internal.secrets.QorvGravelithUpdateInstallationRequest.token",
      "quillmarn.cloud.internal.secrets.CompleteGitHubInstallRequest.code",
      "quillmarn.cloud.internal.secrets.CompleteVercelInstallationRequest.code",
  };
  return *fields;
}

// Overrides the string and bytes printers alone, so a listed field of another type, such as an
// integer, would still print its value.
class RedactedValuePrinter : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string&, google::protobuf::TextFormat::BaseTextGenerator* out) const override {
    out->PrintLiteral("\"[redacted]\"");
  }
  void PrintBytes(const std::string&, google::protobuf::TextFormat::BaseTextGenerator* out) const override {
    out->PrintLiteral("\"[redacted]\"");
  }
};

// Registers the redacting printer for every secret field reachable from d.
void RegisterSecrets(const google::protobuf::Descriptor* d, std::set<const google::protobuf::Descriptor*>* seen,
                     google::protobuf::TextFormat::Printer* printer) {
  // Marking the type before descending ends the recursion for types that contain themselves, and
  // handles a type shared by several fields once.
  if (!seen->insert(d).second) return;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (IsSecretField(f)) {
      auto* redacted = new RedactedValuePrinter;
      // The printer takes ownership only when registration succeeds; a refused one still belongs
      // to this function.
      if (!printer->RegisterFieldValuePrinter(f, redacted)) delete redacted;
    }
    // For a map field this is the synthetic entry type, which is how a name like ValuesEntry.value
    // gets matched.
    if (f->message_type()) RegisterSecrets(f->message_type(), seen, printer);
  }
}

}  // namespace

bool IsSecretField(const google::protobuf::FieldDescriptor* field) {
  return field != nullptr && SecretFields().count(field->full_name()) > 0;
}

std::string DebugText(const google::protobuf::Message& msg) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetExpandAny(false);
  std::set<const google::protobuf::Descriptor*> seen;
  RegisterSecrets(msg.GetDescriptor(), &seen, &printer);
  std::string out;
  // Single-line mode leaves a space after the last field, which the loop below trims. A message
  // with no fields set gives an empty string.
  printer.PrintToString(msg, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace secretsschema
