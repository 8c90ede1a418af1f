// Frame header, error values, settings and the line logger.
#include <chrono>

#include "zwirlo/zwirlo.h"

namespace zwirlo {

// Lays out the 12-byte frame header, defines the error values that callers compare against, and
// checks settings before a session is built. NewSession runs VerifyConfig on the caller's Config,
// or on DefaultConfig when none is given, and starts no thread if it fails. LineLogger turns each
// message into one timestamped line.
void Header::Encode(uint8_t type, uint16_t flags, uint32_t stream_id, uint32_t length) {
  b_[0] = kProtoVersion;
  b_[1] = type;
  b_[2] = static_cast<uint8_t>(flags >> 8);
  b_[3] = static_cast<uint8_t>(flags);
  // Both fields go out high byte first: stream_id 0x01020304 fills b_[4] to b_[7] with 01 02 03
  // 04, as i = 0 shifts by 24 and i = 3 by 0.
  for (int i = 0; i < 4; ++i) {
    b_[4 + i] = static_cast<uint8_t>(stream_id >> (24 - 8 * i));
    b_[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  }
}

std::string Header::String() const {
  return base::Sprintf("Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", Version(), MsgType(), Flags(), StreamID(),
                       Length());
}

const base::Error ErrInvalidVersion = base::New("invalid protocol version");
const base::Error ErrInvalidMsgType = base::New("invalid msg type");
const base::Error ErrSessionShutdown = base::New("session shutdown");
const base::Error ErrStreamsExhausted = base::New("streams exhausted");
const base::Error ErrDuplicateStream = base::New("duplicate stream initiated");
const base::Error ErrRecvWindowExceeded = base::New("recv window exceeded");
// Wrapped in a NetError, unlike its neighbours, so that IsTimeout finds the timeout flag.
const base::Error ErrTimeout =
    base::Error(std::make_shared<NetError>(base::New("i/o deadline reached"), /*timeout=*/true, /*temporary=*/false));
const base::Error ErrStreamClosed = base::New("stream closed");
const base::Error ErrUnexpectedFlag = base::New("unexpected flag");
const base::Error ErrRemoteGoAway = base::New("remote end is not accepting connections");
const base::Error ErrConnectionReset = base::New("connection reset");
const base::Error ErrConnectionWriteTimeout = base::New("connection write timeout");
const base::Error ErrKeepAliveTimeout = base::New("keepalive timeout");

bool NetError::Matches(const base::Error& target) const {
  // Callers that test for the connection-level deadline error see stream
  // deadlines as the same condition.
  return timeout_ && target == net::ErrDeadlineExceeded;
}

bool IsTimeout(const base::Error& err) {
  auto ne = base::As<NetError>(err);
  return ne && ne->Timeout();
}

void LineLogger::Print(std::string_view msg) {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::string line = base::FormatLocalTime(now, "2006/01/02 15:04:05 ");
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // The line is complete before the lock is taken, so only the write is serialised and lines from
  // several threads cannot mix.
  std::lock_guard<std::mutex> lk(mu_);
  if (out_) (void)out_->Write(line);
}

Config DefaultConfig() {
  Config c;
  c.LogOutput = std::make_shared<base::FdWriter>(2);
  return c;
}

base::Error VerifyConfig(const Config& config) {
  // OpenStream waits until syn_taken_ is below this value, so with 0 it would block until
  // shutdown.
  if (config.AcceptBacklog <= 0) return base::New("backlog must be positive");
  // Checked even when EnableKeepAlive is off.
  if (config.KeepAliveInterval <= base::Duration::zero()) return base::New("keep-alive interval must be positive");
  if (config.MaxStreamWindowSize < kInitialStreamWindow) {
    return base::New(base::Sprintf("MaxStreamWindowSize must be larger than %d", kInitialStreamWindow));
  }
  // Exactly one sink must be set: a caller who adds a Logger to DefaultConfig has to clear
  // LogOutput first.
  if (config.LogOutput && config.Logger) return base::New("both Logger and LogOutput may not be set, select one");
  if (!config.LogOutput && !config.Logger) return base::New("one of Logger or LogOutput must be set, select one");
  return nullptr;
}

}  // namespace zwirlo
