#include "internal/proto/stubs/stubs.h"

#include "google/rpc/status.pb.h"

namespace internal::proto::stubs {

base::Error StatusError(const grpc::Status& st) {
  if (st.ok()) return nullptr;
  std::vector<base::StatusDetail> details;
  if (!st.error_details().empty()) {
    google::rpc::Status full;
    if (full.ParseFromString(st.error_details())) {
      for (const auto& d : full.details()) details.push_back(base::StatusDetail{d.type_url(), d.value()});
    }
  }
  return base::StatusErr(static_cast<base::Code>(st.error_code()), st.error_message(), std::move(details));
}

namespace {

base::Error ContextStatus(const base::Context& ctx) {
  base::Error err = ctx.Err();
  bool deadline = base::Is(err, base::ErrDeadlineExceeded);
  return base::StatusErr(deadline ? base::Code::DeadlineExceeded : base::Code::Canceled, err.Message());
}

}  // namespace

base::Error CallError(const base::Context& ctx, const grpc::Status& st) {
  if (st.error_code() == grpc::StatusCode::CANCELLED && ctx.Done()) return ContextStatus(ctx);
  return StatusError(st);
}

base::Error PrepareCall(const base::Context& ctx, const CallOptions& opts, grpc::ClientContext& cc) {
  if (ctx.Done()) return ContextStatus(ctx);
  if (auto d = servicesupport::framework::CallDeadline(ctx)) {
    cc.set_deadline(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*d));
  }
  for (const auto& o : opts) {
    if (o) o(cc);
  }
  return nullptr;
}

CallCanceller::CallCanceller(const base::Context& ctx, grpc::ClientContext& cc)
    : shared_(std::make_shared<Shared>()) {
  shared_->cc = &cc;
  reg_ = ctx.OnDone([s = shared_] {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->cc) s->cc->TryCancel();
  });
}

CallCanceller::~CallCanceller() {
  reg_.Release();
  // A cancellation that already started holds the lock until it is done.
  std::lock_guard<std::mutex> lk(shared_->mu);
  shared_->cc = nullptr;
}

base::Result<servicesupport::broker::Conn> BrokerConn(const base::Context& ctx, const std::string& service) {
  ASSIGN_OR_RETURN(auto cfg, servicesupport::framework::ConfigFromContext(ctx));
  if (!cfg || !cfg->Broker) {
    return base::StatusErr(base::Code::FailedPrecondition, "the activity configuration has no connection broker");
  }
  ASSIGN_OR_RETURN(auto conn, cfg->Broker->Get(ctx, service));
  if (!conn.Channel()) {
    return base::StatusErr(base::Code::Unavailable, "the connection broker gave no channel for \"" + service + "\"");
  }
  return conn;
}

}  // namespace internal::proto::stubs
