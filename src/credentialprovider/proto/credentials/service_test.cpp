/*
 * Checks the credential messages, their JSON mapping and the gRPC binding. The message and JSON
 * tests work on objects in memory, while the service tests start a gRPC server inside the process
 * and call it over an in-process channel. There a call passes from a client stub through a
 * recording interceptor to a small provider, which picks its outcome from the request's operation
 * id and metadata. The interceptor's record is shared between server threads and the test, so a
 * mutex guards it.
 */
#include "credentialprovider/proto/credentials/service.h"

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/fmt.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace credentials = credentialprovider::proto::credentials;
using credentials::pb::CredentialLifecycleService;

namespace {

// A key stored with an empty value and a missing key both read as "", so callers cannot tell the
// two apart through this helper.
TEST(CredentialsMessages, CredentialValue) {
  credentials::CredentialSet set;
  (*set.mutable_values())["username"] = "app";
  (*set.mutable_values())["empty"] = "";
  EXPECT_EQ(credentials::CredentialValue(set, "username"), "app");
  EXPECT_EQ(credentials::CredentialValue(set, "empty"), "");
  EXPECT_EQ(credentials::CredentialValue(set, "password"), "");
  EXPECT_EQ(credentials::CredentialValue(credentials::CredentialSet(), "username"), "");
}

// The output is compared as exact text, so field order and spacing count too. Each map holds a
// single entry because protobuf leaves map iteration order unspecified.
TEST(CredentialsJSON, WritesCanonicalForms) {
  struct Case {
    std::string name;
    // A factory rather than a message, since the cases build different message types behind the
    // common base class.
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    std::string want;
  };
  std::vector<Case> cases = {
      {"test response false leaves active out",
       [] { return std::make_unique<credentials::TestResponse>(); }, "{}"},
      {"test response true", [] {
         auto m = std::make_unique<credentials::TestResponse>();
         m->set_active(true);
         return m;
       }, R"({"active":true})"},
      {"describe secret types", [] {
         auto m = std::make_unique<credentials::DescribeResponse>();
         m->set_name("aws");
         auto& st = (*m->mutable_secret_types())["iam_user"];
         st.add_supported_capabilities()->set_type(credentials::Capability::ROTATION);
         st.add_implemented_methods()->set_type(credentials::DescribeResponse::Method::COMMIT);
         return m;
       }, R"({"name":"aws","secretTypes":{"iam_user":{"supportedCapabilities":[{"type":"ROTATION"}],"implementedMethods":[{"type":"COMMIT"}]}}})"},
      {"credential set with struct", [] {
         auto m = std::make_unique<credentials::CredentialSet>();
         (*m->mutable_values())["key"] = "v";
         (*m->mutable_internal_data()->mutable_fields())["n"].set_number_value(5);
         return m;
       }, R"({"internalData":{"n":5},"values":{"key":"v"}})"},
      {"stage request with empty credential id", [] {
         auto m = std::make_unique<credentials::StageRequest>();
         m->set_operation_id("op");
         // Setting the field to "" still marks it present, so it is written although other default
         // values are left out.
         m->set_credential_id("");
         return m;
       }, R"({"operationId":"op","credentialId":""})"},
  };
  for (const auto& c : cases) {
    auto m = c.make();
    auto got = credentials::MarshalJSON(*m);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CredentialsJSON, ReadsBothNamesRejectsUnknown) {
  credentials::CredentialSet set;
  (*set.mutable_values())["stale"] = "x";
  // The returned error tests true on failure, so ASSERT_FALSE here means that the text was read
  // successfully.
  ASSERT_FALSE(credentials::UnmarshalJSON(R"({"internalData":{"a":"b"}})", &set));
  EXPECT_EQ(set.values_size(), 0) << "message is cleared first";
  EXPECT_EQ(set.internal_data().fields().at("a").string_value(), "b");
  ASSERT_FALSE(credentials::UnmarshalJSON(R"({"internal_data":{"a":"c"},"audit_data":{}})", &set));
  EXPECT_EQ(set.internal_data().fields().at("a").string_value(), "c");
  EXPECT_TRUE(set.has_audit_data());
  // A field name the schema does not know must give an error instead of being skipped.
  EXPECT_TRUE(credentials::UnmarshalJSON(R"({"internalDatum":{}})", &set));

  credentials::DescribeResponse d;
  // One list mixes an enum given by number with one given by name; 2 must read as DYNAMIC.
  ASSERT_FALSE(credentials::UnmarshalJSON(
      R"({"secretTypes":{"x":{"supportedCapabilities":[{"type":2},{"type":"SYNC"}]}}})", &d));
  const auto& caps = d.secret_types().at("x").supported_capabilities();
  ASSERT_EQ(caps.size(), 2);
  EXPECT_EQ(caps[0].type(), credentials::Capability::DYNAMIC);
  EXPECT_EQ(caps[1].type(), credentials::Capability::SYNC);
}

// Pins what peers depend on: explicit presence, field numbers, and the schema's file and package
// names. Renumbering a field would break the exchange with programs built from the earlier schema.
TEST(CredentialsMessages, PresenceAndFieldNumbers) {
  credentials::StageRequest with, without;
  with.set_credential_id("");
  EXPECT_TRUE(with.has_credential_id());
  EXPECT_FALSE(without.has_credential_id());
  // Both read as "", so only has_credential_id() and the serialized bytes show the difference
  // between set-but-empty and unset.
  EXPECT_EQ(with.credential_id(), without.credential_id());
  EXPECT_NE(with.SerializeAsString(), without.SerializeAsString());

  const auto* stage = credentials::StageRequest::descriptor();
  // Field 4 is credential_type in a stage request but credential_set in the commit, test and
  // revoke requests, where the type moves to 5.
  EXPECT_EQ(stage->FindFieldByNumber(4)->name(), "credential_type");
  for (const auto* d : {credentials::CommitRequest::descriptor(), credentials::TestRequest::descriptor(),
                        credentials::RevokeRequest::descriptor()}) {
    EXPECT_EQ(d->FindFieldByNumber(4)->name(), "credential_set") << d->name();
    EXPECT_EQ(d->FindFieldByNumber(5)->name(), "credential_type") << d->name();
    EXPECT_EQ(d->FindFieldByNumber(6)->name(), "identity_token") << d->name();
  }
  EXPECT_EQ(credentials::DescribeResponse::descriptor()->FindFieldByName("secret_types")->number(), 100);
  EXPECT_EQ(stage->file()->name(), credentials::kSchemaFileName);
  EXPECT_EQ(stage->file()->package(), "quillmarn.cloud.extensions.credentials");
  EXPECT_EQ(credentials::EnumName(credentials::Capability::SYNC), "SYNC");
  // The value 9 has no name in the enum, so its digits are expected instead.
  EXPECT_EQ(credentials::EnumName(static_cast<credentials::Capability::Enum>(9)), "9");
  EXPECT_EQ(credentials::EnumName(credentials::DescribeResponse::Method::REVOKE), "REVOKE");
  credentials::Capability::Enum parsed;
  ASSERT_TRUE(credentials::Capability::Enum_Parse("DYNAMIC", &parsed));
  EXPECT_EQ(parsed, credentials::Capability::DYNAMIC);
}

// A provider that offers Validate only.
class ValidateOnly : public credentials::UnimplementedCredentialLifecycleServiceServer {
 public:
  // The operation id selects the kind of failure: "wrap", "plain" and "detail" return before the
  // caller's name is checked, so those cases need no x-who metadata. Other ids succeed only for
  // "alice".
  base::Result<credentials::ValidateResponse> Validate(const base::Context& ctx,
                                                       const credentials::ValidateRequest& req) override {
    const auto* md = credentials::IncomingMetadataFromContext(ctx);
    // Fails with a code no case expects, so a binding that drops the metadata from the context
    // shows up as a mismatch.
    if (md == nullptr) return base::StatusErr(base::Code::Internal, "no metadata");
    auto it = md->find("x-who");
    std::string who = it == md->end() ? "" : it->second;
    if (req.operation_id() == "wrap") {
      return base::Errorf("layer: %w", base::StatusErr(base::Code::NotFound, "gone"));
    }
    if (req.operation_id() == "plain") return base::New("plain failure");
    if (req.operation_id() == "detail") {
      google::rpc::BadRequest br;
      auto* v = br.add_field_violations();
      v->set_field("token");
      v->set_description("bad token");
      // A detail travels as a type URL paired with the serialized message, which lets the client
      // unpack it by type.
      return base::StatusErr(base::Code::InvalidArgument, "bad token",
                             {{"type.googleapis.com/google.rpc.BadRequest", br.SerializeAsString()}});
    }
    if (who != "alice") return base::StatusErr(base::Code::PermissionDenied, "who is " + who);
    return credentials::ValidateResponse();
  }
};

// Runs the provider behind a live server. Members are destroyed in reverse order, so the service
// object, declared first, outlives the server that uses it. The interceptor captures this, so the
// harness must stay in place while calls run.
struct Harness {
  std::unique_ptr<grpc::Service> svc;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::mutex mu;
  std::vector<std::string> seen;

  explicit Harness(bool intercept) {
    grpc::ServerBuilder b;
    credentials::UnaryServerInterceptor ic;
    if (intercept) {
      ic = [this](const base::Context& ctx, const google::protobuf::Message& req, const credentials::UnaryServerInfo& info,
                  const credentials::UnaryHandler& next) {
        {
          // The lock covers only the recording and is released before next runs, so the provider
          // is not called with the mutex held.
          std::lock_guard<std::mutex> l(mu);
          seen.push_back(info.full_method);
        }
        return next(ctx, req);
      };
    }
    // Registration has to come before BuildAndStart, and the returned service must be kept because
    // the server does not own it.
    svc = credentials::RegisterCredentialLifecycleServiceServer(&b, std::make_shared<ValidateOnly>(), ic);
    server = b.BuildAndStart();
    // No listening port is added; the channel reaches the server directly within the process.
    channel = server->InProcessChannel(grpc::ChannelArguments());
  }
  // Stops the server before the members go away, since the interceptor still uses the mutex and
  // the list while calls are running.
  ~Harness() { server->Shutdown(); }
};

TEST(CredentialsService, AnswersThroughGrpc) {
  Harness h(true);
  auto stub = CredentialLifecycleService::NewStub(h.channel);
  struct Case {
    std::string op, who;
    grpc::StatusCode code;
    std::string message;
  };
  // The "wrap" case shows a plain error around a status error: the code comes from the inner
  // NotFound, while the message keeps the whole text including "layer: ".
  std::vector<Case> cases = {
      {"ok", "alice", grpc::StatusCode::OK, ""},
      {"ok", "bob", grpc::StatusCode::PERMISSION_DENIED, "who is bob"},
      {"wrap", "", grpc::StatusCode::NOT_FOUND, "layer: rpc error: code = NotFound desc = gone"},
      {"plain", "", grpc::StatusCode::UNKNOWN, "plain failure"},
      {"detail", "", grpc::StatusCode::INVALID_ARGUMENT, "bad token"},
  };
  for (const auto& c : cases) {
    grpc::ClientContext cc;
    // With an empty name no x-who entry is sent, and the provider then sees "" as the caller.
    if (!c.who.empty()) cc.AddMetadata("x-who", c.who);
    credentials::ValidateRequest req;
    req.set_operation_id(c.op);
    credentials::ValidateResponse resp;
    auto st = stub->Validate(&cc, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.op << c.who;
    EXPECT_EQ(st.error_message(), c.message) << c.op << c.who;
    if (c.op == "detail") {
      // The error details carry a serialized google.rpc.Status, whose own details list holds the
      // BadRequest.
      google::rpc::Status rpc;
      ASSERT_TRUE(rpc.ParseFromString(st.error_details()));
      ASSERT_EQ(rpc.details_size(), 1);
      google::rpc::BadRequest br;
      ASSERT_TRUE(rpc.details(0).UnpackTo(&br));
      EXPECT_EQ(br.field_violations(0).field(), "token");
    }
  }
  {
    grpc::ClientContext cc;
    credentials::TestResponse resp;
    // The provider does not override Test, so the base class's answer must come through the
    // binding.
    auto st = stub->Test(&cc, credentials::TestRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "method Test not implemented");
  }
  {
    // The outcome does not matter here; the call is made last so that its full method name ends
    // the recorded list.
    grpc::ClientContext cc;
    credentials::RevokeResponse resp;
    (void)stub->Revoke(&cc, credentials::RevokeRequest(), &resp);
  }
  std::lock_guard<std::mutex> l(h.mu);
  // Stops the test on an empty list, because back() needs at least one element.
  ASSERT_FALSE(h.seen.empty());
  EXPECT_EQ(h.seen.back(), "/quillmarn.cloud.extensions.credentials.CredentialLifecycleService/Revoke");
}

TEST(CredentialsService, UndecodableRequestNeverReachesInterceptor) {
  Harness h(true);
  // A typed stub would serialize a well-formed request, so the generic stub is used to send raw
  // bytes.
  grpc::GenericStub generic(h.channel);
  grpc::ClientContext cc;
  // Field 1 (operation_id) as a length-delimited value whose length runs past the end.
  std::string bad = "\x0a\x7f" "abc";
  // The tag byte 0x0a is field 1 times 8 plus wire type 2, and the length 0x7f asks for 127 bytes
  // where only 3 follow.
  grpc::Slice slice(bad);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  grpc::StubOptions opts;
  generic.UnaryCall(&cc, credentials::FullMethod("Validate"), opts, &req, &resp, [&](grpc::Status s) {
    std::lock_guard<std::mutex> l(mu);
    status = s;
    done = true;
    // Notifying under the lock keeps the waiting test from returning, and destroying cv, while the
    // callback still uses it.
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(mu);
  // The predicate covers a callback that finished before the wait began; without it that
  // notification would be lost and the test would hang.
  cv.wait(l, [&] { return done; });
  EXPECT_FALSE(status.ok());
  std::lock_guard<std::mutex> l2(h.mu);
  EXPECT_TRUE(h.seen.empty());
}

}  // namespace
