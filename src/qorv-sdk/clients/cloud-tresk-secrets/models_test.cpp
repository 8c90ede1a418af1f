/*
 * Pins down the observable behaviour of the generated models: how date-times are read and written,
 * which values validation refuses and under what name, the exact JSON written and accepted, and
 * the text printed for a record. Most tests fill a record or read it from JSON, run one operation
 * and compare the whole resulting text or error. Validation failures form a tree, in which a
 * composite error stands for a record and a plain validation error for one value; the tests walk
 * down it with two small casting helpers. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "qorv-sdk/clients/cloud-tresk-secrets/models/models.h"

namespace qorvsdk::clients::cloudtresksecrets::models {
namespace {

using restruntime::CompositeError;
using restruntime::ValidationError;

// Both helpers give null when the error is of another type, so callers assert the result before
// using it. The pointer is borrowed from the error: keep the error in a named variable for as long
// as the pointer is used, since one taken from a temporary would dangle.
const ValidationError* Single(const base::Error& err) { return dynamic_cast<const ValidationError*>(err.get()); }
const CompositeError* Composite(const base::Error& err) { return dynamic_cast<const CompositeError*>(err.get()); }

// ---- date-time forms ----

TEST(SecretsModelsDateTimeTest, ReadForms) {
  struct Case {
    const char* text;
    const char* written;  // empty: the read fails
  };
  // Fractions are cut to milliseconds, not rounded, and a given offset is kept. An offset without
  // a colon is accepted here with three or six fraction digits but refused with none or with one.
  // Empty text reads as the Unix epoch, a missing zone as UTC and missing seconds as zero.
  // Impossible dates, hour 24 and trailing text fail.
  const Case cases[] = {
      {"", "1970-01-01T00:00:00.000Z"},
      {"2024-03-05T10:11:12.123456Z", "2024-03-05T10:11:12.123Z"},
      {"2024-03-05T10:11:12.123456+02:00", "2024-03-05T10:11:12.123+02:00"},
      {"2024-03-05T10:11:12.123456-0130", "2024-03-05T10:11:12.123-01:30"},
      {"2024-03-05T10:11:12.123+0200", "2024-03-05T10:11:12.123+02:00"},
      {"2024-03-05T10:11:12+0200", ""},
      {"2024-03-05T10:11:12.1+0200", ""},
      {"2024-03-05T10:11:12,5Z", "2024-03-05T10:11:12.500Z"},
      {"2024-03-05T10:11:12.123456789Z", "2024-03-05T10:11:12.123Z"},
      {"2024-03-05T10:11:12Z", "2024-03-05T10:11:12.000Z"},
      {"2024-03-05T10:11:12+00:00", "2024-03-05T10:11:12.000Z"},
      {"2024-03-05T10:11:12", "2024-03-05T10:11:12.000Z"},
      {"2024-03-05T10:11Z", "2024-03-05T10:11:00.000Z"},
      {"2024-03-05T10:11", "2024-03-05T10:11:00.000Z"},
      {"2024-03-05 10:11:12.5", "2024-03-05T10:11:12.500Z"},
      {"2024-03-05", "2024-03-05T00:00:00.000Z"},
      {"2024-02-30", ""},
      {"2024-03-05T24:00:00Z", ""},
      {"2024-03-05T10:11:12+25:00", ""},
      {"2024-03-05T10:11:12Zjunk", ""},
      {"24-03-05", ""},
      {"not a time", ""},
  };
  for (const auto& c : cases) {
    auto t = restruntime::ParseDateTime(c.text);
    if (std::string(c.written).empty()) {
      EXPECT_FALSE(t.ok()) << c.text;
      continue;
    }
    // This must be ASSERT, as the next line dereferences the result.
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->String(), c.written) << c.text;
  }
}

TEST(SecretsModelsDateTimeTest, WrittenForm) {
  // A default DateTime is the start of year 1, which differs from the Unix epoch that empty text
  // is read as. Only the former counts as zero.
  EXPECT_EQ(restruntime::DateTime{}.String(), "0001-01-01T00:00:00.000Z");
  EXPECT_TRUE(restruntime::DateTime{}.IsZero());
  // 1.5 ms past the second, offset +02:00: truncated to .001, not converted to UTC.
  auto t = restruntime::DateTime::FromCivil(2023, 11, 28, 9, 30, 15, 1500000, 2 * 3600);
  EXPECT_EQ(t.String(), "2023-11-28T09:30:15.001+02:00");
  EXPECT_EQ(restruntime::DateTime::FromUnix(0).String(), "1970-01-01T00:00:00.000Z");
  EXPECT_FALSE(restruntime::DateTime::FromUnix(0).IsZero());
  // The zero instant seen from another zone is not the zero time held in UTC.
  EXPECT_FALSE(restruntime::DateTime::FromUnix(restruntime::DateTime::kZeroUnix, 0, 3600).IsZero());
}

// ---- validation ----

TEST(SecretsModelsValidateTest, DateTimeOutsideFourDigitYears) {
  Secrets20231128SyncStatus s;
  // Year 10000 takes five digits, so the written form no longer fits the date-time format. Even
  // this single failure comes wrapped in a composite, because it was found through a record.
  s.UpdatedAt = restruntime::DateTime::FromCivil(10000, 1, 1, 0, 0, 0);
  base::Error err = s.Validate(nullptr);
  auto* c = Composite(err);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->errors().size(), 1u);
  auto* v = Single(c->errors()[0]);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->code(), 601);
  EXPECT_EQ(v->name(), "updated_at");
  EXPECT_EQ(v->in(), "body");
  EXPECT_EQ(v->Message(), "updated_at in body must be of type date-time: \"10000-01-01T00:00:00.000Z\"");
  // The same bad value passes here: the context check does not look at formats.
  EXPECT_EQ(s.ContextValidate(base::Context::Background(), nullptr), nullptr);

  // The zero time and an empty text read from JSON both pass.
  EXPECT_EQ(Secrets20231128SyncStatus{}.Validate(nullptr), nullptr);
  Secrets20231128SyncStatus read;
  ASSERT_EQ(read.UnmarshalBinary(R"({"updated_at":""})"), nullptr);
  EXPECT_EQ(read.Validate(nullptr), nullptr);
  EXPECT_EQ(*read.MarshalBinary(), R"({"updated_at":"1970-01-01T00:00:00.000Z"})");

  // A registry without "date-time": the lookup failure, not prefixed.
  auto empty = std::make_shared<restruntime::Registry>();
  // The record still holds year 10000, yet the error now concerns the format lookup, so the code
  // stays 601 while the field name is empty.
  err = s.Validate(empty);
  ASSERT_NE(Composite(err), nullptr);
  auto* u = Single(Composite(err)->errors()[0]);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->code(), 601);
  EXPECT_EQ(u->name(), "");
  EXPECT_EQ(u->Message(), "date-time is an invalid type name");
}

TEST(SecretsModelsValidateTest, EnumerationValues) {
  struct Case {
    std::string value;
    bool ok;
  };
  // Values match exactly: letter case and a trailing space both count, and empty text is not an
  // allowed value.
  for (const Case& c : std::vector<Case>{{"UPLOAD", true}, {"PURGE", true}, {"upload", false}, {"UPLOAD ", false},
                                         {"", false}}) {
    EXPECT_EQ(ForceSyncRequestOPERATION(c.value).Validate(nullptr) == nullptr, c.ok) << "[" << c.value << "]";
  }
  // An enumeration validated on its own gives a plain error with no composite around it. It has no
  // field name either, which is why the message starts with a space.
  base::Error err = Secrets20231128Tier("GOLD").Validate(nullptr);
  auto* v = Single(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->code(), 606);
  EXPECT_EQ(v->name(), "");
  EXPECT_EQ(v->in(), "body");
  EXPECT_EQ(v->value(), "GOLD");
  EXPECT_EQ(v->values(), (std::vector<std::string>{"UNKNOWN", "FREE", "STANDARD"}));
  EXPECT_EQ(v->Message(), " in body should be one of [UNKNOWN FREE STANDARD]");
  EXPECT_EQ(Secrets20231128Tier("GOLD").ContextValidate(base::Context::Background(), nullptr), nullptr);

  // Pointer returns a separate copy, so writing through it leaves the original at FREE.
  Secrets20231128Tier tier("FREE");
  auto p = tier.Pointer();
  p->value = "STANDARD";
  EXPECT_EQ(tier.value, "FREE");

  // The nine lists, in full where long.
  EXPECT_EQ(Secrets20231128RotatingSecretStatus::Allowed().size(), 11u);
  EXPECT_EQ(Secrets20231128GatewayStatus::Allowed().back(), "STATE_DEPRECATED_VERSION");
  for (const char* ok : {"GRAVELITH", "ENV"}) EXPECT_EQ(Secrets20231128QorvGravelithCategory(ok).Validate(nullptr), nullptr);
  for (const char* ok : {"WORKSPACE", "VARIABLE_SET"}) EXPECT_EQ(Secrets20231128QorvGravelithType(ok).Validate(nullptr), nullptr);
  for (const char* ok : {"UNKNOWN", "USER", "ORGANIZATION"}) EXPECT_EQ(GhAppMetadataAccountType(ok).Validate(nullptr), nullptr);
  for (const char* ok : {"UNKNOWN", "PUBLIC", "PRIVATE"})
    EXPECT_EQ(Secrets20231128GitHubRepositoryVisibility(ok).Validate(nullptr), nullptr);
  for (const char* ok : {"DYNAMIC", "ROTATION", "SYNC"}) EXPECT_EQ(Secrets20231128Capability(ok).Validate(nullptr), nullptr);
  EXPECT_NE(Secrets20231128Capability("SCAN").Validate(nullptr), nullptr);
}

TEST(SecretsModelsValidateTest, NestedGatewayStatus) {
  struct Case {
    const char* json;
    std::string want;  // empty: passes
  };
  // An absent status and a null element pass, but a status that is present and empty fails. In the
  // second case elements 1 and 2 are both bad and only gateways.1.status is reported: checking a
  // list stops at its first failing element.
  const Case cases[] = {
      {R"({"gateways":[{"status":"STATE_CONNECTED"},{"id":"b"},null]})", ""},
      {R"({"gateways":[{"status":"STATE_CONNECTED"},{"status":"STATE_ONLINE"},{"status":"ALSO_BAD"}]})",
       "gateways.1.status"},
      {R"({"gateways":[{},{},{"status":"x"}]})", "gateways.2.status"},
      {R"({"gateways":[{"status":""}]})", "gateways.0.status"},
      {R"({"gateways":null})", ""},
  };
  for (const auto& c : cases) {
    Secrets20231128ListGatewayPoolGatewaysResponse r;
    ASSERT_EQ(r.UnmarshalBinary(c.json), nullptr) << c.json;
    base::Error err = r.Validate(nullptr);
    if (c.want.empty()) {
      EXPECT_EQ(err, nullptr) << c.json;
      continue;
    }
    // There are two layers to unwrap, one for the response and one for the gateway inside it. The
    // heading line therefore appears twice in the message.
    auto* outer = Composite(err);
    ASSERT_NE(outer, nullptr) << c.json;
    ASSERT_EQ(outer->errors().size(), 1u);
    auto* inner = Composite(outer->errors()[0]);
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->errors().size(), 1u);
    auto* v = Single(inner->errors()[0]);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->name(), c.want);
    EXPECT_EQ(v->code(), 606);
    EXPECT_EQ(err.Message(), "validation failure list:\nvalidation failure list:\n" + c.want +
                                 " in body should be one of [STATE_UNSPECIFIED STATE_PENDING STATE_CONNECTED "
                                 "STATE_DISCONNECTED STATE_UNSUPPORTED_VERSION STATE_DEPRECATED_VERSION]");
  }
}

// Unlike list elements, the fields of one record are all checked, and their failures are collected
// in field order. The empty principal adds no failure of its own.
TEST(SecretsModelsValidateTest, TwoFailingFieldsInFieldOrder) {
  Secrets20231128GatewayPool pool;
  pool.CreatedAt = restruntime::DateTime::FromCivil(12000, 1, 1, 0, 0, 0);
  pool.UpdatedAt = restruntime::DateTime::FromCivil(-5, 1, 1, 0, 0, 0);
  pool.CreatedBy = std::make_shared<Secrets20231128Principal>();
  base::Error perr = pool.Validate(nullptr);
  auto* c = Composite(perr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->errors().size(), 2u);
  EXPECT_EQ(Single(c->errors()[0])->name(), "created_at");
  EXPECT_EQ(Single(c->errors()[1])->name(), "updated_at");
  EXPECT_EQ(pool.ContextValidate(base::Context::Background(), nullptr), nullptr);
  // The extra parentheses are needed because the preprocessor would split the braced list at its
  // commas and pass too many arguments to the macro.
  EXPECT_EQ((Secrets20231128Principal{"a", "b", "c"}.Validate(nullptr)), nullptr);
}

// ---- JSON forms ----

TEST(SecretsModelsMarshalTest, Forms) {
  struct Case {
    std::string name;
    // Each result is computed while the table is being built, so the records have to be filled in
    // before it.
    base::Result<std::string> got;
    std::string want;
  };
  Secrets20231128ListGatewayPoolsResponse none, empty;
  // An optional list has two empty states: unset is written as null, and set without elements as
  // [].
  empty.GatewayPools.emplace();
  Secrets20231128GatewayPool pool;
  pool.Name = "p<1>&";
  Secrets20231128GetGatewayPoolResponse with_empty_pool;
  with_empty_pool.GatewayPool = std::make_shared<Secrets20231128GatewayPool>();
  Secrets20231128GetGatewayPoolCertificateResponse cert;
  GooglerpcStatus status;
  status.Code = 5;
  status.Details = std::vector<std::shared_ptr<ProtobufAny>>{std::make_shared<ProtobufAny>(ProtobufAny{"t"}), nullptr};
  APIHTTPBody body;
  // The explicit length keeps the leading zero byte, at which a plain literal would end. The bits
  // 00000000 11111111 regroup as 000000 001111 1111(00), giving A, P, 8 and one padding sign:
  // AP8=.
  body.Data = std::string("\x00\xff", 2);
  Secrets20231128Gateway gw;
  // Keys are added as b, a and written as a, b. The bytes e2 80 a8 are the line separator U+2028,
  // which is written as an escape.
  gw.Metadata = {{"b", "2"}, {"a", "\xe2\x80\xa8"}};
  // The pointer decides whether the field is written: a status that is set but empty appears as
  // "", and a null one is left out.
  gw.Status = std::make_shared<Secrets20231128GatewayStatus>("");
  // In the invalid UTF-8 case the bytes ff, c0 and 80 each become one replacement character. Its
  // literal is split before the b because a hex escape would otherwise take that letter as another
  // digit.
  const Case cases[] = {
      {"absent list", none.MarshalBinary(), R"({"gateway_pools":null})"},
      {"empty list", empty.MarshalBinary(), R"({"gateway_pools":[]})"},
      {"date-times always", pool.MarshalBinary(),
       R"({"created_at":"0001-01-01T00:00:00.000Z","name":"p\u003c1\u003e\u0026","updated_at":"0001-01-01T00:00:00.000Z"})"},
      {"present empty record", with_empty_pool.MarshalBinary(),
       R"({"gateway_pool":{"created_at":"0001-01-01T00:00:00.000Z","updated_at":"0001-01-01T00:00:00.000Z"}})"},
      {"empty certificate", cert.MarshalBinary(), "{}"},
      {"update body", SecretServiceUpdateGatewayPoolBody{}.MarshalBinary(), "{}"},
      {"status", status.MarshalBinary(), R"({"code":5,"details":[{"@type":"t"},null]})"},
      {"bytes", body.MarshalBinary(), R"({"data":"AP8=","extensions":null})"},
      {"sorted map, separators, present empty enum", gw.MarshalBinary(),
       R"({"metadata":{"a":"\u2028","b":"2"},"status":""})"},
      {"absent record", restruntime::MarshalBinaryOf<GooglerpcStatus>(nullptr), ""},
      {"invalid UTF-8", SecretServiceCreateGatewayPoolBody{"a\xff\xc0\x80" "b", ""}.MarshalBinary(),
       R"({"description":"a\ufffd\ufffd\ufffdb"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

TEST(SecretsModelsUnmarshalTest, Reading) {
  Secrets20231128GetGatewayPoolCertificateResponse cert;
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // Zero bytes before and after the document are tolerated; the explicit lengths keep them in the
  // string. The upper-case key must still find its field, and the members other and x, which the
  // record lacks, are skipped.
  std::string text = std::string("\0\0", 2) + R"({"CERTIFICATE_PEM":)" + restruntime::Value::String(pem).Write(false) +
                     R"(,"other":[1,2],"x":{"y":null}})" + std::string("\0", 1);
  ASSERT_EQ(cert.UnmarshalBinary(text), nullptr);
  EXPECT_EQ(cert.CertificatePem, pem);
  EXPECT_EQ(*cert.MarshalBinary(), R"({"certificate_pem":)" + restruntime::Value::String(pem).Write(false) + "}");

  // A key matches exactly or in another letter case; of several members that
  // match, the last one counts (as each is read in turn into the field).
  ASSERT_EQ(cert.UnmarshalBinary(R"({"Certificate_Pem":"a","certificate_pem":"b"})"), nullptr);
  EXPECT_EQ(cert.CertificatePem, "b");
  ASSERT_EQ(cert.UnmarshalBinary(R"({"certificate_pem":"b","CERTIFICATE_PEM":"c"})"), nullptr);
  EXPECT_EQ(cert.CertificatePem, "c");
  // Whole null: an empty record.
  ASSERT_EQ(cert.UnmarshalBinary("null"), nullptr);
  EXPECT_EQ(cert.CertificatePem, "");

  GooglerpcStatus st;
  ASSERT_EQ(st.UnmarshalBinary(R"({"code":5,"message":"not found","details":[{"@type":"type.x/y","field":"z"}]})"),
            nullptr);
  EXPECT_EQ(st.Code, 5);
  ASSERT_TRUE(st.Details && st.Details->size() == 1);
  EXPECT_EQ((*st.Details)[0]->AtType, "type.x/y");
  // The detail keeps only its @type. Its extra member was dropped on reading, so writing a record
  // back does not reproduce unknown members.
  EXPECT_EQ(*st.MarshalBinary(), R"({"code":5,"details":[{"@type":"type.x/y"}],"message":"not found"})");
  EXPECT_EQ(base::Sprintf("%+v", restruntime::RefText(std::make_shared<GooglerpcStatus>())), "&{Code:0 Details:[] Message:}");
}

TEST(SecretsModelsUnmarshalTest, FailuresLeaveTheTargetUnchanged) {
  // The numbers mark the limits of the code field: 2147483648 is one above the largest 32-bit
  // signed value, and 1e2 is refused although it equals 100, because of its exponent form. The
  // last three texts fail as whole documents: text after the object, a string instead of an
  // object, and input cut short.
  const char* bad[] = {
      R"({"message":5})",
      R"({"code":"5"})",
      R"({"code":1.5})",
      R"({"code":2147483648})",
      R"({"code":1e2})",
      R"({"details":{}})",
      R"({"details":[5]})",
      R"({"message":"a"} trailing)",
      R"("text")",
      R"({"message":)",
  };
  for (const char* text : bad) {
    GooglerpcStatus st;
    st.Code = 9;
    st.Message = "kept";
    EXPECT_NE(st.UnmarshalBinary(text), nullptr) << text;
    // Reading is all or nothing. With the trailing text, for example, the message "a" was
    // readable, but the record must still say "kept".
    EXPECT_EQ(st.Code, 9) << text;
    EXPECT_EQ(st.Message, "kept") << text;
  }
  // Members missing from the text are cleared.
  GooglerpcStatus st;
  st.Code = 9;
  st.Message = "old";
  // White space after the object is allowed. A successful read replaces the record as a whole
  // instead of merging into it.
  ASSERT_EQ(st.UnmarshalBinary(R"({"code":3} )"), nullptr);
  EXPECT_EQ(st.Code, 3);
  EXPECT_EQ(st.Message, "");

  Secrets20231128SyncStatus sync;
  // The rule for offsets without a colon also holds inside a record: refused without a fraction,
  // accepted with .000.
  EXPECT_NE(sync.UnmarshalBinary(R"({"updated_at":"2024-03-05T10:11:12+0200"})"), nullptr);
  EXPECT_EQ(sync.UnmarshalBinary(R"({"updated_at":"2024-03-05T10:11:12.000+0200"})"), nullptr);
  APIHTTPBody body;
  EXPECT_NE(body.UnmarshalBinary(R"({"data":"not base64!"})"), nullptr);
  // In this raw string \n is a JSON escape, so the base64 text contains a real line break, which
  // decoding skips.
  ASSERT_EQ(body.UnmarshalBinary(R"({"data":"AP8\n="})"), nullptr);
  EXPECT_EQ(body.Data, std::string("\x00\xff", 2));
}

TEST(SecretsModelsMapValidateTest, RequiredAndNested) {
  // A map of records is exercised through the kit directly: the gateway-pool
  // records hold none yet.
  std::map<std::string, Secrets20231128IntegrationUsage> used_by;
  EXPECT_EQ(restruntime::ValidateRecordMap("used_by", used_by, nullptr), nullptr);
  // A record whose fields are all zero counts as missing, hence code 602; a single count of 1 is
  // enough to satisfy the check. The map key becomes part of the reported name.
  used_by["k1"] = Secrets20231128IntegrationUsage{0, 0};
  base::Error merr = restruntime::ValidateRecordMap("used_by", used_by, nullptr);
  auto* v = Single(merr);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->code(), 602);
  EXPECT_EQ(v->name(), "used_by.k1");
  EXPECT_EQ(v->Message(), "used_by.k1 in body is required");
  used_by["k1"].AppsCount = 1;
  EXPECT_EQ(restruntime::ValidateRecordMap("used_by", used_by, nullptr), nullptr);

  std::map<std::string, Secrets20231128SyncStatus> sync;
  sync["dest"].UpdatedAt = restruntime::DateTime::FromCivil(10001, 1, 1, 0, 0, 0);
  base::Error serr = restruntime::ValidateRecordMap("sync_status", sync, nullptr);
  auto* c = Composite(serr);
  ASSERT_NE(c, nullptr);
  // The path joins the map name, the key and the field, so the failing entry can be found from the
  // error alone.
  EXPECT_EQ(Single(c->errors()[0])->name(), "sync_status.dest.updated_at");
}

TEST(SecretsModelsFormatTest, RecordTexts) {
  Secrets20231128CreateGatewayPoolResponse r;
  r.ClientID = "id";
  r.ClientSecret = "very-secret";
  std::string text = base::Sprintf("%+v", restruntime::RefText(std::make_shared<Secrets20231128CreateGatewayPoolResponse>(r)));
  // The secret is masked while the other fields print as they are, and a null record prints as
  // <nil>. Keep the mask, since text like this tends to end up in logs.
  EXPECT_EQ(text, "&{CertPem: ClientID:id ClientSecret:[REDACTED] GatewayPool:<nil>}");
  EXPECT_EQ(text.find("very-secret"), std::string::npos);

  Secrets20231128Gateway gw;
  gw.Metadata = {{"k", "v"}};
  gw.Hostname = "h";
  EXPECT_EQ(gw.GoFormat('v', true, false), "{Hostname:h ID: Metadata:map[k:v] Os: Status:<nil> StatusMessage: Version:}");
  // Without field names the seven values are joined by six single spaces, so empty ones show up
  // only as doubled or trailing spaces. No ampersand appears here because the record is formatted
  // directly and not through a pointer.
  EXPECT_EQ(gw.GoFormat('v', false, false), "{h  map[k:v]  <nil>  }");
  Secrets20231128ListGatewayPoolIntegrationsResponse in;
  in.Integrations = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(in.GoFormat('v', true, false), "{Integrations:[a b]}");
}

}  // namespace
}  // namespace qorvsdk::clients::cloudtresksecrets::models
