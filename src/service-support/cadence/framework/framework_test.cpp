/*
 * Tests the context helpers end to end: configuration lookup, reason names, error conversion,
 * logging, spans and client deadlines. Small builders make workflow records and activity contexts
 * with fixed identifiers, which the expected log pairs and span attributes repeat. Log entries,
 * reported events and finished spans are captured in memory through recorders, a recording
 * transport and a test exporter. Tests that swap process-wide state, such as the report transport
 * or the global logger, put the earlier one back. One test also hands its output to Python when
 * that is installed, and another waits on a real gRPC call.
 */
#include "service-support/cadence/framework/framework.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "service-support/cadence/framework/converter/converter.h"
#include "service-support/cadence/framework/internal/specificconfig/specificconfig.h"
#include "service-support/log/sentry/hub.h"
#include "service-support/tracing/tracing.h"

#if defined(__SANITIZE_THREAD__)
// gRPC and Abseil are not built with ThreadSanitizer: their internal
// synchronisation is invisible to it, so races reported inside them are noise.
extern "C" const char* __tsan_default_suppressions() {
  // The sanitizer's runtime reads this string at start, one "type:pattern" rule per line. The
  // deadlock rules cover lock-order reports, which race rules don't match.
  return "race:libgrpc.so\nrace:libgrpc++.so\nrace:libgpr.so\nrace:libabsl_\nrace:libupb\n"
         "deadlock:libgrpc.so\ndeadlock:libabsl_\n";
}
#endif

namespace servicesupport::framework {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Leaves the cron schedule and parent unset, so a logger made from this record adds the attempt
// alone.
cadence::WorkflowInfo Wf(std::string type, int32_t attempt = 1) {
  cadence::WorkflowInfo w;
  w.WorkflowType = std::move(type);
  w.Attempt = attempt;
  return w;
}

// The Config text "service-wide" differs from the per-type texts below, so a test can tell which
// one it received.
ConfigPtr MakeConfig() {
  auto c = std::make_shared<framework::Config>();
  c->ServiceName = "svc";
  c->Config = std::string("service-wide");
  return c;
}

// Returns the environment with the context because its recorder holds what the activity logs. The
// cancel function is dropped, so tests that need to cancel call WithActivity themselves. No
// Deadline is set.
std::pair<base::Context, std::shared_ptr<cadence::TestActivityEnvironment>> Activity(const base::Context& parent,
                                                                                    std::string type,
                                                                                    int32_t attempt = 1) {
  cadence::ActivityInfo info;
  info.WorkflowExecution = {"wf-1", "run-1"};
  info.ActivityID = "act-7";
  info.ActivityType = std::move(type);
  info.Attempt = attempt;
  auto env = std::make_shared<cadence::TestActivityEnvironment>();
  auto [ctx, cancel] = cadence::WithActivity(parent, info, env);
  (void)cancel;
  return {ctx, env};
}

// Checks both overloads for three outcomes: an error, the stored pointer itself, and a changed
// copy.
TEST(ConfigFromContextTest, Table) {
  ConfigPtr stored = MakeConfig();
  base::Context with = WithConfig(base::Context(), stored);
  // The name "Configured" is used for both kinds with different values, so a lookup that ignored
  // the kind would return the wrong text.
  with = *specificconfig::WithContext(with, specificconfig::Kind::Activity, "Configured", std::string("for activity"));
  with = *specificconfig::WithContext(with, specificconfig::Kind::Workflow, "Configured", std::string("for workflow"));

  // Missing configuration: FailedPrecondition, for both kinds of context.
  auto missing = ConfigFromContext(base::Context());
  // Must stop here on failure, since the next line reads the error.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(base::CodeOf(missing.error()), base::Code::FailedPrecondition);
  auto missing_wf = ConfigFromContext(cadence::WorkflowContext(base::Context(), Wf("Wf"), nullptr));
  EXPECT_EQ(base::CodeOf(missing_wf.error()), base::Code::FailedPrecondition);
  // A null pointer placed under the key is treated like a key that was never set.
  EXPECT_EQ(base::CodeOf(ConfigFromContext(WithConfig(base::Context(), nullptr)).error()),
            base::Code::FailedPrecondition);

  // An ordinary context that is not an activity: the stored record itself.
  EXPECT_EQ(*ConfigFromContext(with), stored);
  // A workflow without a type name: the stored record itself.
  EXPECT_EQ(*ConfigFromContext(cadence::WorkflowContext(with, Wf(""), nullptr)), stored);

  struct Case {
    std::string name;
    base::Result<ConfigPtr> got;
    // Empty means the copy's Config must hold no value at all.
    std::optional<std::string> want;  // the copy's Config member
  } cases[] = {
      {"activity with its own configuration", ConfigFromContext(Activity(with, "Configured").first), "for activity"},
      {"activity without one", ConfigFromContext(Activity(with, "Other").first), std::nullopt},
      {"workflow with its own configuration", ConfigFromContext(cadence::WorkflowContext(with, Wf("Configured"), nullptr)),
       "for workflow"},
      {"workflow without one", ConfigFromContext(cadence::WorkflowContext(with, Wf("Other"), nullptr)), std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name;
    const ConfigPtr& cfg = *c.got;
    EXPECT_NE(cfg, stored) << c.name;  // a copy
    // The other members have to survive the copy.
    EXPECT_EQ(cfg->ServiceName, "svc") << c.name;
    if (c.want) {
      ASSERT_TRUE(cfg->Config.has_value()) << c.name;
      EXPECT_EQ(std::any_cast<std::string>(cfg->Config), *c.want) << c.name;
    } else {
      EXPECT_FALSE(cfg->Config.has_value()) << c.name;  // no fallback to the service-wide value
    }
  }
  // Runs after the lookups above, to show that none of them wrote to the shared record.
  EXPECT_EQ(std::any_cast<std::string>(stored->Config), "service-wide");
}

TEST(SpecificConfigTest, InvalidKind) {
  // A value outside the named kinds; both the store and the lookup must refuse it.
  auto bad = static_cast<specificconfig::Kind>(3);
  auto w = specificconfig::WithContext(base::Context(), bad, "x", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().Message().find("invalid type given to WithContext"), std::string::npos);
  EXPECT_FALSE(specificconfig::FromContext(base::Context(), bad, "x").ok());
  // A valid kind with nothing stored is a success holding an empty value, not an error.
  // ConfigFromContext depends on this difference, as it passes errors on but accepts an empty
  // Config.
  EXPECT_FALSE(specificconfig::FromContext(base::Context(), specificconfig::Kind::Activity, "x")->has_value());
}

// Covers both sides of the limit: 16 is the last code with a name, and 17 falls back to its
// number.
TEST(ReasonsTest, Table) {
  struct Case {
    uint32_t code;
    std::string want;
  } cases[] = {{0, "Status:OK"},
               {1, "Status:Canceled"},
               {2, "Status:Unknown"},
               {4, "Status:DeadlineExceeded"},
               {5, "Status:NotFound"},
               {8, "Status:ResourceExhausted"},
               {14, "Status:Unavailable"},
               {16, "Status:Unauthenticated"},
               {17, "Status:Code(17)"}};
  for (const auto& c : cases) EXPECT_EQ(ReasonFromCode(c.code), c.want);
  EXPECT_TRUE(ReasonsFromCodes({}).empty());
  // Input order is kept, not sorted by code.
  EXPECT_EQ(ReasonsFromCodes({5, 0}), (Strings{"Status:NotFound", "Status:OK"}));
  // Pins the full list with its order. Unauthenticated (16) comes before Internal (13), and the
  // engine's own generic reason is last.
  EXPECT_EQ(Reasons(), (Strings{"Status:OK", "Status:Canceled", "Status:InvalidArgument", "Status:NotFound",
                                "Status:AlreadyExists", "Status:PermissionDenied", "Status:FailedPrecondition",
                                "Status:Aborted", "Status:OutOfRange", "Status:Unauthenticated", "Status:Internal",
                                "Status:DataLoss", "Status:Unimplemented", "cadenceInternal:Generic"}));
}

// Makes binary data fit for a command line. Bytes are read as unsigned, so a value such as 0xaf
// indexes the table with 10 and 15 and gives "af"; a negative char would index outside it.
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Compares the JSON text exactly, so indentation, field order and the printing of empty fields are
// all fixed by this test. The second case carries a packed ErrorInfo, which JSON shows expanded
// under "@type" with its empty domain and metadata.
TEST(CadenceErrorTest, StatusBecomesAnEngineError) {
  google::rpc::ErrorInfo info;
  info.set_reason("GONE");
  struct Case {
    std::string name;
    base::Error err;
    std::string reason;
    std::string json;
  } cases[] = {
      {"not found", base::StatusErr(base::Code::NotFound, "secret \"x\" not found"), "Status:NotFound",
       "{\n  \"code\": 5,\n  \"message\": \"secret \\\"x\\\" not found\",\n  \"details\": []\n}"},
      {"with a detail",
       base::StatusErr(base::Code::FailedPrecondition, "m",
                       {{"type.googleapis.com/google.rpc.ErrorInfo", info.SerializeAsString()}}),
       "Status:FailedPrecondition",
       "{\n  \"code\": 9,\n  \"message\": \"m\",\n  \"details\": [\n    {\n      \"@type\": "
       "\"type.googleapis.com/google.rpc.ErrorInfo\",\n      \"reason\": \"GONE\",\n      \"domain\": \"\",\n"
       "      \"metadata\": {}\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    base::Error got = CadenceError(c.err);
    auto ce = base::As<cadence::CustomError>(got);
    ASSERT_NE(ce, nullptr) << c.name;
    EXPECT_EQ(ce->Reason(), c.reason);
    // The engine error's text is the reason alone; the status message travels in the detail.
    EXPECT_EQ(got.Message(), c.reason);
    ASSERT_EQ(ce->Details().size(), 1u);
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the next
    // line can report it.
    const auto* ms = std::any_cast<MarshaledStatus>(&ce->Details()[0]);
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms->JSON, c.json) << c.name;
    google::rpc::Status back;
    // The wire form must hold the same code, message and number of details as the status it came
    // from.
    ASSERT_TRUE(back.ParseFromString(ms->Binary));
    auto st = base::StatusOf(c.err);
    EXPECT_EQ(back.code(), static_cast<int>(st->code()));
    EXPECT_EQ(back.message(), st->message());
    EXPECT_EQ(back.details_size(), static_cast<int>(st->details().size()));

    // An independent reader: Python's protobuf parses both forms to the same status.
    if (access("/usr/bin/python3", X_OK) != 0) continue;
    std::string json_path = ::testing::TempDir() + "/status.json";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(json_path) << ms->JSON;
    // The wire form goes in as hex and the JSON as a file, which avoids quoting either for the
    // shell. Importing error_details_pb2 registers ErrorInfo, without which the JSON parser could
    // not resolve the "@type" entry. Error output is merged into the result, so a Python failure
    // shows up in the comparison below.
    std::string cmd = "PYTHONPATH=" TRESK_BINARY_DIR "/gen /usr/bin/python3 -c '\n"
                      "import sys\n"
                      "from google.protobuf import json_format\n"
                      "from google.rpc import status_pb2, error_details_pb2\n"
                      "a = status_pb2.Status(); a.ParseFromString(bytes.fromhex(sys.argv[1]))\n"
                      "b = json_format.Parse(open(sys.argv[2]).read(), status_pb2.Status())\n"
                      "same = a.SerializeToString(deterministic=True) == b.SerializeToString(deterministic=True)\n"
                      "print(\"same\" if same else \"differ\", a.code)\n' " +
                      Hex(ms->Binary) + " " + json_path + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    // Expects the verdict and the code on one line, for example "same 5".
    EXPECT_EQ(out, "same " + std::to_string(back.code()) + "\n") << c.name;
  }
}

TEST(CadenceErrorTest, OtherErrorsUnchanged) {
  // No error in, no error out.
  EXPECT_FALSE(CadenceError(nullptr));
  base::Error plain = base::New("plain");
  EXPECT_EQ(CadenceError(plain), plain);
  // A detail of a type unknown here cannot be put in JSON: unchanged.
  base::Error odd = base::StatusErr(base::Code::Internal, "m", {{"type.googleapis.com/no.such.Type", "x"}});
  // Getting the same error back means the status is not lost when its JSON form cannot be made.
  EXPECT_EQ(CadenceError(odd), odd);
  // A wrapped status carries the status's own code and message, as its
  // tracing status does.
  base::Error wrapped = base::Errorf("calling: %w", base::StatusErr(base::Code::NotFound, "gone"));
  // The status is one level down, under the text "calling: ", yet decides the reason.
  auto ce = base::As<cadence::CustomError>(CadenceError(wrapped));
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Reason(), "Status:NotFound");
  google::rpc::Status back;
  ASSERT_TRUE(back.ParseFromString(std::any_cast<MarshaledStatus>(ce->Details()[0]).Binary));
  // The prefix "calling: " must not appear in the converted message.
  EXPECT_EQ(back.message(), "gone");
  EXPECT_NE(std::any_cast<MarshaledStatus>(ce->Details()[0]).JSON.find("\"message\": \"gone\""), std::string::npos);
  // The trace and the engine error have to agree on code and message for the same failure.
  tracing::Status traced = tracing::StatusFromErr(wrapped);
  EXPECT_EQ(traced.code, back.code());
  EXPECT_EQ(traced.message, back.message());
}

// The engine keeps the "cadenceInternal:" prefix for itself. Reasons made by ReasonFromCode start
// with "Status:", so CadenceError does not run into this refusal.
TEST(CustomErrorTest, ReservedPrefixRefused) {
  base::Error e = cadence::NewCustomError("cadenceInternal:Generic", {});
  EXPECT_EQ(base::As<cadence::CustomError>(e), nullptr);
  EXPECT_EQ(base::CodeOf(e), base::Code::InvalidArgument);
}

// Binds a recording transport to the current hub for each test and restores the earlier one
// afterwards, since the hub outlives the test.
class ActivityErrorTest : public ::testing::Test {
 protected:
  // BindTransport returns the transport it replaces, which TearDown needs.
  void SetUp() override { prev_ = sentry::CurrentHub().BindTransport(transport_); }
  void TearDown() override { sentry::CurrentHub().BindTransport(prev_); }
  std::shared_ptr<sentry::RecordingTransport> transport_ = std::make_shared<sentry::RecordingTransport>();
  std::shared_ptr<sentry::Transport> prev_;
};

TEST_F(ActivityErrorTest, NoErrorMarksTheSpanOK) {
  auto [actx, env] = Activity(base::Context(), "Act");
  auto [sctx, span] = TraceActivity(actx);
  // Sets a failed status first, so the check below proves that success overwrites it and is not
  // merely the default.
  span->SetStatus({13, "earlier"});
  EXPECT_FALSE(ActivityError(sctx, nullptr));
  EXPECT_EQ(span->Data().status, (tracing::Status{0, ""}));
  // Success writes no log entry.
  EXPECT_TRUE(env->Recorder()->Entries().empty());
}

// Follows one NotFound error through the three effects of ActivityError: the returned engine
// error, the span status and the log entry.
TEST_F(ActivityErrorTest, FailureIsLoggedMarkedAndConverted) {
  auto [actx, env] = Activity(base::Context(), "Act", 3);
  auto [sctx, span] = TraceActivity(actx);
  base::Error err = base::StatusErr(base::Code::NotFound, "gone");
  base::Error got = ActivityError(sctx, err);
  EXPECT_EQ(base::As<cadence::CustomError>(got)->Reason(), "Status:NotFound");
  EXPECT_EQ(span->Data().status, (tracing::Status{5, "gone"}));
  auto es = env->Recorder()->Entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].level, structlog::Level::Warn);
  EXPECT_EQ(es[0].message, "activity failure");
  Strings pairs = es[0].PairTexts();
  // Stops before the indexing below if the number of pairs is wrong.
  ASSERT_EQ(pairs.size(), 5u);
  // The identifiers are random per span, so just the key is compared; rfind with position 0 tests
  // for a prefix.
  EXPECT_EQ(pairs[0].rfind("dd.span_id=", 0), 0u);
  EXPECT_EQ(pairs[1].rfind("dd.trace_id=", 0), 0u);
  EXPECT_EQ(pairs[2], "trace_sampled=true");
  // Attempt 3 comes from the activity built above, and follows the trace pairs.
  EXPECT_EQ(pairs[3], "activity_attempt=3");
  EXPECT_EQ(pairs[4], "error=" + err.Message());
  EXPECT_TRUE(transport_->Events().empty());  // a warning is not reported

  // A plain error passes through unchanged.
  base::Error plain = base::New("plain");
  EXPECT_EQ(ActivityError(sctx, plain), plain);
  // An error without a status is recorded on the span as code 2, Unknown, with its own text.
  EXPECT_EQ(span->Data().status, (tracing::Status{2, "plain"}));
}

// At error level the entry does reach the transport. The organization_id pair becomes the event's
// user id, and the attempt pair added by LoggerFromContext is found among the extras.
TEST_F(ActivityErrorTest, LoggerReportsErrors) {
  auto [actx, env] = Activity(base::Context(), "Act");
  LoggerFromContext(actx)->With("organization_id", "org-9")->Error("failed", "error", base::New("x"));
  auto evs = transport_->Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].user.id, "org-9");
  EXPECT_EQ(evs[0].extras.count("activity_attempt"), 1u);
}

TEST(LoggerFromContextTest, Workflow) {
  auto rec = std::make_shared<structlog::Recorder>();
  tracing::SpanContext sc;
  // Read as a big-endian number these bytes are 1 * 256 + 0, which is logged in decimal as 256.
  // The trace id below has 1 in its last byte and is logged as 1.
  sc.span_id = {0, 0, 0, 0, 0, 0, 1, 0};
  sc.trace_id[15] = 1;
  struct Case {
    std::string name;
    base::Context values;
    cadence::WorkflowInfo info;
    Strings want;
  } cases[] = {
      {"plain", base::Context(), Wf("Wf", 2), {"workflow_attempt=2"}},
      {"span, cron and parent", cadence::WithWorkflowSpan(base::Context(), sc),
       {"Wf", 1, std::string(""), cadence::WorkflowExecution{"p-1", "p-run"}},
       {"dd.span_id=256", "dd.trace_id=1", "trace_sampled=false", "workflow_attempt=1", "workflow_cron_schedule=",
        "parent_workflow_id=p-1", "parent_workflow_run_id=p-run"}},
  };
  for (const auto& c : cases) {
    // One recorder serves both cases, so entries of the previous case are removed first.
    rec->Clear();
    LoggerFromContext(cadence::WorkflowContext(c.values, c.info, rec))->Info("hello");
    auto es = rec->Entries();
    ASSERT_EQ(es.size(), 1u);
    // Compares the whole list in order: trace identifiers, attempt, cron schedule, then parent.
    // The empty schedule must still appear, and the unset trace options give trace_sampled=false.
    EXPECT_EQ(es[0].PairTexts(), c.want) << c.name;
  }
}

TEST(LoggerFromContextTest, ElsewhereUsesTheProcessLogger) {
  auto rec = std::make_shared<structlog::Recorder>();
  // The process logger is put back before the checks, so a failed one cannot leave the recorder
  // installed.
  auto prev = structlog::ReplaceGlobal(rec);
  LoggerFromContext()->Info("a", "k", "v");
  LoggerFromContext(base::Context())->Info("b");
  structlog::ReplaceGlobal(prev);
  auto es = rec->Entries();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].PairTexts(), (Strings{"k=v"}));
  // A context that is neither traced nor in an activity adds nothing to the entry.
  EXPECT_TRUE(es[1].PairTexts().empty());
}

TEST(TraceActivityTest, Spans) {
  tracing::ScopedTestExporter ex;
  auto [actx, env] = Activity(base::Context(), "quillmarn.cloud.internal.secrets.SecretService.GetSecret", 4);
  auto [sctx, span] = TraceActivity(actx);
  ASSERT_NE(span, nullptr);
  // The span is named after the activity type, unchanged.
  EXPECT_EQ(span->Name(), "quillmarn.cloud.internal.secrets.SecretService.GetSecret");
  EXPECT_EQ(span->Data().attributes,
            (std::vector<tracing::Attribute>{tracing::StringAttribute("cadence.workflow_id", "wf-1"),
                                             tracing::StringAttribute("cadence.workflow_run_id", "run-1"),
                                             tracing::StringAttribute("cadence.activity_id", "act-7"),
                                             tracing::Int64Attribute("cadence.activity_attempt", 4)}));
  EXPECT_EQ(span->Data().parent_span_id, tracing::SpanID{});  // a new trace

  // Already carrying a span: that span, none started.
  auto [again_ctx, again] = TraceActivity(sctx);
  // Same span object, so calling TraceActivity twice along one context chain does not nest spans.
  EXPECT_EQ(again, span);
  span->End();
  // Had the second call started a span of its own, it would not be ended here, so the identity
  // check above is what rules that out; this one checks that End exports once.
  EXPECT_EQ(ex->Spans().size(), 1u);

  // Under the workflow's span: same trace, the workflow span as parent.
  tracing::SpanContext wf;
  wf.trace_id[0] = 9;
  wf.span_id[0] = 8;
  // Sets the sampled bit, as a sampled workflow trace would carry.
  wf.trace_options = 1;
  auto [wctx, wenv] = Activity(cadence::WithWorkflowSpan(base::Context(), wf), "Act");
  auto [c2, child] = TraceActivity(wctx);
  EXPECT_EQ(child->Context().trace_id, wf.trace_id);
  EXPECT_EQ(child->Data().parent_span_id, wf.span_id);
  // The parent lives in the workflow, so it is known by its identifiers only and marked remote.
  EXPECT_TRUE(child->Data().has_remote_parent);
}

// Three cases: the activity's deadline alone, a shorter context deadline, and neither.
TEST(ClientCallTest, TakesTheActivityDeadline) {
  cadence::ActivityInfo info;
  info.ActivityType = "Act";
  auto now = base::SystemTime(std::chrono::system_clock::now());
  info.Deadline = now + 30s;
  auto [actx, cancel] = cadence::WithActivity(base::Context(), info, nullptr);
  auto d = CallDeadline(actx);
  ASSERT_TRUE(d);
  // A small tolerance is needed because a context deadline is converted through two clock
  // readings.
  EXPECT_LT(std::chrono::abs(*d - info.Deadline), 50ms);
  // A shorter request deadline wins.
  auto [short_ctx, c2] = base::WithTimeout(actx, 1s);
  // The timeout is 1 s and the activity has 30 s, so a result under 2 s can come only from the
  // timeout, with a second to spare.
  EXPECT_LT(*CallDeadline(short_ctx), now + 2s);
  EXPECT_FALSE(CallDeadline(base::Context()));

  grpc::ClientContext cc;
  auto reg = PrepareClientContext(actx, cc);
  auto got = cc.deadline();
  // Reads the deadline back from gRPC, to show that it was really set on the call.
  EXPECT_LT(std::chrono::abs(got - std::chrono::time_point_cast<std::chrono::system_clock::duration>(info.Deadline)),
            std::chrono::milliseconds(50));
  cancel();
  c2();
}

TEST(ClientCallTest, CancellingTheActivityCancelsTheCall) {
  // The activity info is empty and sets no deadline, so a timeout is not expected to end the call
  // before the cancel does.
  auto [actx, cancel] = cadence::WithActivity(base::Context(), {}, nullptr);
  // Nothing listens there; waiting for readiness keeps the call open until cancelled.
  auto ch = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(ch);
  grpc::ClientContext cc;
  cc.set_wait_for_ready(true);
  // Declared after cc, so it is destroyed first and its callback can't reach a dead call context.
  auto reg = PrepareClientContext(actx, cc);
  grpc::CompletionQueue cq;
  grpc::ByteBuffer req;
  auto call = stub.PrepareUnaryCall(&cc, "/x.Y/Z", req, &cq);
  call->StartCall();
  grpc::ByteBuffer resp;
  grpc::Status st;
  // The tag is an arbitrary value that the queue hands back; resp and st must stay alive until
  // then.
  call->Finish(&resp, &st, reinterpret_cast<void*>(1));
  // Copies the cancel function into the thread, and waits 50 ms so that the call is already
  // pending when it runs.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  void* tag = nullptr;
  bool ok = false;
  auto start = std::chrono::steady_clock::now();
  // Blocks until the call finishes; st is filled in by then.
  ASSERT_TRUE(cq.Next(&tag, &ok));
  canceller.join();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  // A generous limit that still tells a prompt cancel from a call that ended for some slower
  // reason.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST(ConverterTest, ByteSliceType) {
  EXPECT_TRUE(converter::IsByteSlice(typeid(std::vector<uint8_t>)));
  // A std::string can hold bytes too, but the check goes by exact type.
  EXPECT_FALSE(converter::IsByteSlice(typeid(std::string)));
}

}  // namespace
}  // namespace servicesupport::framework
