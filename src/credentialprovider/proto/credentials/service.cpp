#include "credentialprovider/proto/credentials/service.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "google/rpc/status.pb.h"

namespace credentialprovider::proto::credentials {

namespace {

const base::ContextKey<Metadata> kIncomingMetadataKey{"incoming-metadata"};

std::string LowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return s;
}

base::Error Unimplemented(std::string_view method) {
  return base::StatusErr(base::Code::Unimplemented, "method " + std::string(method) + " not implemented");
}

}  // namespace

std::string FullMethod(std::string_view method) {
  return "/" + std::string(kServiceName) + "/" + std::string(method);
}

std::string CredentialValue(const CredentialSet& set, const std::string& key) {
  auto it = set.values().find(key);
  return it == set.values().end() ? std::string() : it->second;
}

std::string EnumName(Capability::Enum v) {
  const std::string& n = Capability::Enum_Name(v);
  return n.empty() ? std::to_string(static_cast<int>(v)) : n;
}

std::string EnumName(DescribeResponse::Method::Enum v) {
  const std::string& n = DescribeResponse::Method::Enum_Name(v);
  return n.empty() ? std::to_string(static_cast<int>(v)) : n;
}

base::Result<std::string> MarshalJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = false;
  opts.always_print_primitive_fields = false;
  opts.preserve_proto_field_names = false;
  auto st = google::protobuf::util::MessageToJsonString(m, &out, opts);
  if (!st.ok()) return base::New(std::string(st.message()));
  return out;
}

base::Error UnmarshalJSON(std::string_view text, google::protobuf::Message* m) {
  m->Clear();
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  auto st = google::protobuf::util::JsonStringToMessage(std::string(text), m, opts);
  if (!st.ok()) {
    m->Clear();
    return base::New(std::string(st.message()));
  }
  return nullptr;
}

base::Result<DescribeResponse> UnimplementedCredentialLifecycleServiceServer::Describe(const base::Context&,
                                                                                       const DescribeRequest&) {
  return Unimplemented("Describe");
}
base::Result<ValidateResponse> UnimplementedCredentialLifecycleServiceServer::Validate(const base::Context&,
                                                                                       const ValidateRequest&) {
  return Unimplemented("Validate");
}
base::Result<StageResponse> UnimplementedCredentialLifecycleServiceServer::Stage(const base::Context&,
                                                                                 const StageRequest&) {
  return Unimplemented("Stage");
}
base::Result<CommitResponse> UnimplementedCredentialLifecycleServiceServer::Commit(const base::Context&,
                                                                                   const CommitRequest&) {
  return Unimplemented("Commit");
}
base::Result<TestResponse> UnimplementedCredentialLifecycleServiceServer::Test(const base::Context&,
                                                                               const TestRequest&) {
  return Unimplemented("Test");
}
base::Result<RevokeResponse> UnimplementedCredentialLifecycleServiceServer::Revoke(const base::Context&,
                                                                                   const RevokeRequest&) {
  return Unimplemented("Revoke");
}

base::Context WithIncomingMetadata(const base::Context& ctx, Metadata md) {
  Metadata lowered;
  for (auto& [k, v] : md) lowered.emplace(LowerASCII(k), std::move(v));
  return ctx.WithValue(kIncomingMetadataKey, std::move(lowered));
}

const Metadata* IncomingMetadataFromContext(const base::Context& ctx) { return ctx.Value(kIncomingMetadataKey); }

grpc::Status ToGrpcStatus(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  auto st = base::StatusOf(err);
  if (!st) return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
  if (st->code() == base::Code::OK) return grpc::Status::OK;
  // A status error itself keeps its own message; one wrapped in a plain
  // error travels with the whole text.
  const bool direct = err.get() == st.get();
  std::string message = direct ? st->message() : err.Message();
  auto code = static_cast<grpc::StatusCode>(static_cast<int>(st->code()));
  if (st->details().empty()) return grpc::Status(code, message);
  google::rpc::Status rpc;
  rpc.set_code(static_cast<int>(st->code()));
  rpc.set_message(message);
  for (const auto& d : st->details()) {
    auto* any = rpc.add_details();
    any->set_type_url(d.type_url);
    any->set_value(d.value);
  }
  return grpc::Status(code, message, rpc.SerializeAsString());
}

namespace {

using Svc = pb::CredentialLifecycleService::Service;

// Ends the request context of a call whose client went away: it cancelled
// the call, its stream was reset, its connection closed or its deadline
// passed. The synchronous gRPC server only answers when asked
// (ServerContext::IsCancelled), so one thread asks for every running call
// every few milliseconds; it runs only while calls do.
class CancelWatch {
 public:
  static constexpr std::chrono::milliseconds kInterval{10};
  // A client whose deadline passes resets its stream. Our deadline was taken
  // from its header when gRPC read it, so the reset comes about when our own
  // deadline passes, earlier by however much longer the header took on its
  // way than the reset (on a loaded machine, well over 100 ms): a
  // cancellation this close to the deadline is its expiry.
  static constexpr std::chrono::milliseconds kExpiryMargin{1000};

  ~CancelWatch() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Watches sc until Remove(id). Fails only when the watching thread cannot
  // be started.
  base::Error Add(grpc::ServerContext* sc, std::function<void(base::Error)> cancel,
                  std::optional<base::TimePoint> deadline, uint64_t* id) {
    std::lock_guard<std::mutex> l(mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error& e) {
        return base::StatusErr(base::Code::ResourceExhausted,
                               std::string("cannot watch the call for cancellation: ") + e.what());
      }
    }
    *id = next_++;
    calls_.emplace(*id, Entry{sc, std::move(cancel), deadline});
    // A watcher that is polling sees the call on its next round; only one
    // asleep for want of calls is woken (no wake-up per call under load).
    if (asleep_) cv_.notify_all();
    return nullptr;
  }

  // After Remove returns, sc is no longer touched.
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.erase(id);
  }

 private:
  struct Entry {
    grpc::ServerContext* sc;
    std::function<void(base::Error)> cancel;
    std::optional<base::TimePoint> deadline;
  };

  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (calls_.empty()) {
        // Calls that follow one another closely find the watcher still
        // polling; it sleeps for good only after a quiet interval.
        if (cv_.wait_for(l, kInterval, [this] { return stop_ || !calls_.empty(); })) continue;
        asleep_ = true;
        cv_.wait(l, [this] { return stop_ || !calls_.empty(); });
        asleep_ = false;
        continue;
      }
      std::vector<std::pair<std::function<void(base::Error)>, base::Error>> ended;
      const auto now = base::Clock::now();
      for (auto it = calls_.begin(); it != calls_.end();) {
        if (!it->second.sc->IsCancelled()) {
          ++it;
          continue;
        }
        // The server also ends a call at its deadline, and so does the
        // client; that is not the client's cancellation.
        const bool expired = it->second.deadline && now + kInterval + kExpiryMargin >= *it->second.deadline;
        ended.emplace_back(std::move(it->second.cancel), expired ? base::ErrDeadlineExceeded : base::ErrCanceled);
        it = calls_.erase(it);
      }
      if (!ended.empty()) {
        l.unlock();
        for (auto& [cancel, cause] : ended) cancel(cause);
        ended.clear();
        l.lock();
        continue;
      }
      cv_.wait_for(l, kInterval, [this] { return stop_; });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> calls_;
  uint64_t next_ = 1;
  bool stop_ = false;
  bool asleep_ = false;  // waiting with no call to watch and no timeout
  std::thread thread_;
};

class Adapter final : public Svc {
 public:
  Adapter(std::shared_ptr<CredentialLifecycleServiceServer> impl, UnaryServerInterceptor ic, base::Context parent)
      : impl_(std::move(impl)), ic_(std::move(ic)), parent_(std::move(parent)) {}

  grpc::Status Describe(grpc::ServerContext* sc, const DescribeRequest* req, DescribeResponse* resp) override {
    return Run(sc, "Describe", *req, resp, [this](const base::Context& c, const DescribeRequest& r) {
      return impl_->Describe(c, r);
    });
  }
  grpc::Status Validate(grpc::ServerContext* sc, const ValidateRequest* req, ValidateResponse* resp) override {
    return Run(sc, "Validate", *req, resp, [this](const base::Context& c, const ValidateRequest& r) {
      return impl_->Validate(c, r);
    });
  }
  grpc::Status Stage(grpc::ServerContext* sc, const StageRequest* req, StageResponse* resp) override {
    return Run(sc, "Stage", *req, resp,
               [this](const base::Context& c, const StageRequest& r) { return impl_->Stage(c, r); });
  }
  grpc::Status Commit(grpc::ServerContext* sc, const CommitRequest* req, CommitResponse* resp) override {
    return Run(sc, "Commit", *req, resp,
               [this](const base::Context& c, const CommitRequest& r) { return impl_->Commit(c, r); });
  }
  grpc::Status Test(grpc::ServerContext* sc, const TestRequest* req, TestResponse* resp) override {
    return Run(sc, "Test", *req, resp,
               [this](const base::Context& c, const TestRequest& r) { return impl_->Test(c, r); });
  }
  grpc::Status Revoke(grpc::ServerContext* sc, const RevokeRequest* req, RevokeResponse* resp) override {
    return Run(sc, "Revoke", *req, resp,
               [this](const base::Context& c, const RevokeRequest& r) { return impl_->Revoke(c, r); });
  }

 private:
  // One handler shape for every method: build the request context, run the
  // implementation (through the interceptor when there is one), and turn
  // the answer into a gRPC status.
  template <class Req, class Resp, class Call>
  grpc::Status Run(grpc::ServerContext* sc, std::string_view method, const Req& req, Resp* resp, Call call) {
    Metadata md;
    for (const auto& [k, v] : sc->client_metadata()) {
      md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    base::Context ctx = WithIncomingMetadata(parent_, std::move(md));
    base::CancelFunc cancel;
    auto deadline = sc->deadline();
    auto now = std::chrono::system_clock::now();
    if (deadline < now + std::chrono::hours(24 * 365)) {
      auto left = std::chrono::duration_cast<base::Duration>(deadline - now);
      std::tie(ctx, cancel) = base::WithDeadline(ctx, base::Clock::now() + left);
    } else {
      std::tie(ctx, cancel) = base::WithCancel(ctx);
    }
    // The client's cancellation, a reset of its stream and the end of its
    // connection end the request context too.
    auto [watched, cancel_cause] = base::WithCancelCause(ctx);
    ctx = watched;
    uint64_t watch_id = 0;
    if (auto err = watch_.Add(sc, cancel_cause, ctx.Deadline(), &watch_id)) {
      cancel();
      return ToGrpcStatus(err);
    }
    struct Unwatch {
      CancelWatch& w;
      uint64_t id;
      ~Unwatch() { w.Remove(id); }
    } unwatch{watch_, watch_id};

    UnaryHandler next = [&call](const base::Context& c, const google::protobuf::Message& m) -> base::Result<MessagePtr> {
      const auto* typed = dynamic_cast<const Req*>(&m);
      if (typed == nullptr) return base::StatusErr(base::Code::Internal, "request of unexpected type");
      auto r = call(c, *typed);
      if (!r.ok()) return r.error();
      return MessagePtr(std::make_shared<Resp>(std::move(*r)));
    };

    base::Result<MessagePtr> out = base::Error();
    if (ic_) {
      UnaryServerInfo info{impl_.get(), FullMethod(method)};
      out = ic_(ctx, req, info, next);
    } else {
      out = next(ctx, req);
    }
    cancel();
    if (!out.ok()) return ToGrpcStatus(out.error());
    if (*out) {
      if (auto* typed = dynamic_cast<Resp*>(out->get())) {
        resp->Swap(typed);
      } else {
        resp->CopyFrom(**out);
      }
    }
    return grpc::Status::OK;
  }

  std::shared_ptr<CredentialLifecycleServiceServer> impl_;
  UnaryServerInterceptor ic_;
  base::Context parent_;
  CancelWatch watch_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewCredentialLifecycleService(std::shared_ptr<CredentialLifecycleServiceServer> impl,
                                                             UnaryServerInterceptor interceptor,
                                                             base::Context parent) {
  return std::make_unique<Adapter>(std::move(impl), std::move(interceptor), std::move(parent));
}

std::unique_ptr<grpc::Service> RegisterCredentialLifecycleServiceServer(
    grpc::ServerBuilder* builder, std::shared_ptr<CredentialLifecycleServiceServer> impl,
    UnaryServerInterceptor interceptor, base::Context parent) {
  auto svc = NewCredentialLifecycleService(std::move(impl), std::move(interceptor), std::move(parent));
  builder->RegisterService(svc.get());
  return svc;
}

}  // namespace credentialprovider::proto::credentials
