#include "tlsconfig/tlsconn.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/net.h"

namespace {

using namespace std::chrono_literals;

// A TLS 1.3 server on OpenSSL itself, on one end of a socket pair, with a
// key and certificate made here.
struct Server {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

  explicit Server(int fd) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("peer.test"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
  }
  ~Server() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

// The peer asks for a key update with every byte it sends and reads
// nothing for a while: the answers a read makes fill the connection. A read
// with a deadline ends by it, having handed over what it read; the answers
// that did not go out go first with the next write, in order, so that the
// peer, reading again, takes every answer and then that write's bytes.
TEST(TLSConn, AReadsOwnSendingEndsAtItsDeadline) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Little room towards the peer, plenty from it.
  int small = 4096, large = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
  auto server = std::make_unique<Server>(fds[1]);

  constexpr int kUpdates = 100;
  std::mutex mu;
  std::condition_variable cv;
  bool written = false, go = false;
  std::string peer_got, peer_err;
  std::thread peer([&] {
    SSL* s = server->ssl;
    if (SSL_accept(s) != 1) {
      std::lock_guard<std::mutex> l(mu);
      peer_err = "handshake failed";
      written = true;
      cv.notify_all();
      return;
    }
    for (int i = 0; i < kUpdates; ++i) {
      if (SSL_key_update(s, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_write(s, "k", 1) != 1) {
        std::lock_guard<std::mutex> l(mu);
        peer_err = "write " + std::to_string(i) + " failed";
        break;
      }
    }
    std::unique_lock<std::mutex> l(mu);
    written = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
    l.unlock();
    // Reading again: every answer, then the write's bytes.
    char buf[64];
    std::string got;
    while (got.size() < 5) {
      int r = SSL_read(s, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    l.lock();
    peer_got = got;
  });

  auto raw = net::NewFdConn(fds[0]);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> cctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(cctx.get());
  SSL_set_connect_state(ssl);
  auto conn = std::make_shared<tlsconfig::TLSConn>(raw, ssl);
  ASSERT_FALSE(conn->Handshake());
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return written; }));
    ASSERT_EQ(peer_err, "");
  }

  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  conn->SetReadDeadline(deadline);
  auto reads = std::async(std::launch::async, [&] {
    size_t got = 0;
    char buf[64];
    for (;;) {
      auto r = conn->Read(buf, sizeof buf);
      if (!r.ok()) return std::make_pair(got, r.error());
      got += *r;
      if (got == kUpdates) return std::make_pair(got, base::Error());
    }
  });
  if (reads.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the reads went on 10 s past a deadline 1.5 s away: a read waits for its own sending";
    raw->Close();
    {
      std::lock_guard<std::mutex> l(mu);
      go = true;
      cv.notify_all();
    }
    reads.wait();
    peer.join();
    return;
  }
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_LT(ended - deadline, 2s) << "the reads ended long after their deadline";
  auto [got, err] = reads.get();
  if (err) {
    EXPECT_TRUE(base::Is(err, net::ErrDeadlineExceeded)) << err.Message();
  }
  EXPECT_GT(got, 0u);

  // The peer reads again; the answers left over go first.
  {
    std::lock_guard<std::mutex> l(mu);
    go = true;
    cv.notify_all();
  }
  conn->SetReadDeadline({});
  conn->SetWriteDeadline(std::chrono::steady_clock::now() + 20s);
  auto w = conn->Write("hello");
  EXPECT_TRUE(w.ok()) << w.error().Message();
  peer.join();
  EXPECT_EQ(peer_got, "hello") << "the peer lost its place among the answers";
  raw->Close();
}

}  // namespace
