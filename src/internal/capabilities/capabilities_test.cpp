#include "internal/capabilities/capabilities.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include "internal/capabilities/test_front.h"
#include "internal/capabilities/test_pki.h"

namespace caps = internal::capabilities;
using namespace std::chrono_literals;

namespace {

using internal::capabilities::testfront::TCPFront;
using internal::capabilities::testpki::Cert;

// Answers each message of a call with the same bytes.
class Echo final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&buf_); }
      void OnReadDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status::OK);
          return;
        }
        StartWrite(&buf_);
      }
      void OnWriteDone(bool ok) override {
        if (!ok) {
          Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
          return;
        }
        StartRead(&buf_);
      }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer buf_;
    };
    return new Reactor;
  }
};

// The capability server with the echo service, reached over TCP: each
// accepted connection is handed over as it is, or (via_streams) carried
// over a multiplexed stream, as the broker's are.
struct EchoServer {
  Echo echo;
  std::unique_ptr<caps::GRPCServer> srv;
  std::shared_ptr<net::ChanListener> chan = std::make_shared<net::ChanListener>();
  std::thread serve;
  TCPFront front;
  int port = front.port;

  explicit EchoServer(bool via_streams) : front(chan, via_streams) {
    grpc::ServerBuilder b;
    b.RegisterCallbackGenericService(&echo);
    tlsconfig::ServerConfig cfg;
    cfg.Certificates = std::make_shared<tlsconfig::TLSCertHolder>(
        *tlsconfig::CertificateFromPEM(Cert("server.bundle"), Cert("server.key")));
    srv = *caps::GRPCServer::New(&b, cfg, zeftlog::NewNullLogger());
    serve = std::thread([this] { (void)srv->Serve(chan); });
  }
  ~EchoServer() {
    srv->GracefulStop();
    serve.join();
  }

  std::unique_ptr<grpc::GenericStub> Client() {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = Cert("ca.crt");
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    args.SetMaxReceiveMessageSize(8 << 20);
    // A channel of its own (not shared with the test's other clients).
    args.SetInt("tresk.test.channel", next_channel_++);
    return std::make_unique<grpc::GenericStub>(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(o), args));
  }
  std::atomic<int> next_channel_{0};
};

grpc::ByteBuffer ToBuffer(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

std::string FromBuffer(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// One unary call on the echo service; the status and the answer.
std::pair<grpc::Status, std::string> Call(grpc::GenericStub* stub, const std::string& msg) {
  grpc::ClientContext cc;
  cc.set_wait_for_ready(true);
  cc.set_deadline(std::chrono::system_clock::now() + 30s);
  auto req = ToBuffer(msg);
  grpc::ByteBuffer resp;
  std::promise<grpc::Status> done;
  stub->UnaryCall(&cc, "/test.Echo/Echo", grpc::StubOptions(), &req, &resp,
                  [&done](grpc::Status st) { done.set_value(std::move(st)); });
  auto st = done.get_future().get();
  return {st, FromBuffer(resp)};
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Messages of every size around a TLS record's, and large ones that take
// many records and many writes, come back intact and in order, over a
// connection handed over as it is and over multiplexed streams, with
// several connections at once. The replies go out on gRPC's own threads:
// none reaches the connection's socketpair.
TEST(GRPCServer, EchoesEverySizeWithRepliesTakenOnGrpcThreads) {
  for (bool via_streams : {false, true}) {
    SCOPED_TRACE(via_streams ? "multiplexed streams" : "connections as they are");
    EchoServer s(via_streams);
    const std::vector<size_t> sizes = {0, 1, 100, 16379, 16384, 16385, 70000, 1 << 20, 3 << 20};
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int k = 0; k < 3; ++k) {
      callers.emplace_back([&, k] {
        auto stub = s.Client();
        for (size_t i = 0; i < sizes.size(); ++i) {
          auto msg = Pattern(sizes[i], k * 100 + static_cast<int>(i));
          auto [st, got] = Call(stub.get(), msg);
          if (!st.ok() || got != msg) {
            ADD_FAILURE() << "size " << sizes[i] << ": " << st.error_message() << " (" << got.size() << " bytes back)";
            ++bad;
          }
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(s.srv->RelayedReplyBytes(), 0u);
  }
}

// Only the descriptors given to gRPC are taken over. While connections come
// and go (gRPC closes its descriptors, and the numbers are soon another
// socket's), every other socket's sendmsg reaches its peer untouched.
TEST(GRPCServer, OtherSocketsSendUntouched) {
  EchoServer s(false);
  std::atomic<bool> stop{false};
  std::atomic<int> calls_failed{0}, connections{0};
  std::thread churn([&] {
    while (!stop) {
      auto stub = s.Client();
      if (!Call(stub.get(), "ping").first.ok()) ++calls_failed;
      ++connections;
    }
  });
  std::atomic<int> lost{0};
  std::vector<std::thread> senders;
  for (int k = 0; k < 4; ++k) {
    senders.emplace_back([&, k] {
      for (int i = 0; i < 400 || connections < 40; ++i) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        auto msg = Pattern(64, k * 1000 + i);
        iovec iov{msg.data(), msg.size()};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        ssize_t sent = ::sendmsg(sv[0], &m, MSG_NOSIGNAL);
        std::string got(64, '\0');
        ssize_t r = ::recv(sv[1], got.data(), got.size(), MSG_DONTWAIT);
        if (sent != 64 || r != 64 || got != msg) ++lost;
        ::close(sv[0]);
        ::close(sv[1]);
        if (i % 40 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : senders) t.join();
  stop = true;
  churn.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(calls_failed.load(), 0);
  // A closed descriptor still fails as the C library says.
  msghdr m{};
  errno = 0;
  EXPECT_EQ(::sendmsg(-1, &m, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

// Two mutexes taken in one order, then in the other: no deadlock (one
// thread), but an inversion of lock order. With the distribution's abseil the
// process dies of it; once the tracking is off it goes on.
void LockOrderInversion() {
  absl::Mutex a, b;
  {
    absl::MutexLock la(&a);
    absl::MutexLock lb(&b);
  }
  {
    absl::MutexLock lb(&b);
    absl::MutexLock la(&a);
  }
}

TEST(MutexDeadlockDetection, TurnedOffAnInversionNoLongerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(LockOrderInversion(), "deadlock");
  EXPECT_EXIT(
      {
        caps::TurnOffMutexDeadlockDetection();
        LockOrderInversion();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
