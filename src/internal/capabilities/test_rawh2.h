// Test support for the capability server's tests: a TLS client speaking raw
// HTTP/2 on a connection handed to a net::ChanListener, for what no gRPC
// client does on purpose (stop after the handshake or half a preface, leave
// a request half sent, count the server's pings).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/capabilities/places.h"
#include "net/net.h"

namespace internal::capabilities::testrawh2 {

inline constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
using namespace internal::capabilities::http2;

struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// One frame in wire form.
inline std::string Encode(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0x7f);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  return f + payload;
}

// The client preface with an empty SETTINGS frame.
inline std::string Preface() { return std::string(kPreface) + Encode(kSettings, 0, 0, ""); }

// A header block of literal fields (no Huffman coding, no indexing; names
// and values under 127 bytes).
inline std::string HeaderBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string b;
  for (const auto& [k, v] : fields) {
    b += '\0';
    b += static_cast<char>(k.size());
    b += k;
    b += static_cast<char>(v.size());
    b += v;
  }
  return b;
}

// The same fields, each added to the decoder's table as it is decoded
// (literals with incremental indexing): a later block may refer to them by
// index, the last one 62, the first 62 + size - 1.
inline std::string IndexingHeaderBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string b;
  for (const auto& [k, v] : fields) {
    b += '\x40';
    b += static_cast<char>(k.size());
    b += k;
    b += static_cast<char>(v.size());
    b += v;
  }
  return b;
}

// The fields of a call to path.
inline std::vector<std::pair<std::string, std::string>> CallFields(const std::string& path) {
  return {{":method", "POST"},   {":scheme", "https"},
          {":path", path},       {":authority", "localhost"},
          {"content-type", "application/grpc"}, {"te", "trailers"}};
}

// Whether a frame is the server's refusal of a stream: trailers-only,
// grpc-status 8 (RESOURCE_EXHAUSTED).
inline bool IsRefusal(const Frame& f) {
  static const std::string kStatus("\x00\x0bgrpc-status\x01"
                                   "8",
                                   15);
  return f.type == kHeaders && (f.flags & kEndStream) && (f.flags & kEndHeaders) &&
         f.payload.find(kStatus) != std::string::npos && f.payload.find("grpc-message") != std::string::npos;
}

// The HEADERS frame of a unary gRPC call to path on stream.
inline std::string CallHeaders(uint32_t stream, const std::string& path) {
  return Encode(kHeaders, kEndHeaders, stream,
                HeaderBlock({{":method", "POST"},
                             {":scheme", "https"},
                             {":path", path},
                             {":authority", "localhost"},
                             {"content-type", "application/grpc"},
                             {"te", "trailers"}}));
}

// A gRPC message (uncompressed) in a DATA frame that ends the request, or
// (end false) leaves it open.
inline std::string CallMessage(uint32_t stream, const std::string& msg, bool end = true) {
  std::string m(1, '\0');
  uint32_t n = static_cast<uint32_t>(msg.size());
  for (int shift : {24, 16, 8, 0}) m += static_cast<char>(n >> shift);
  return Encode(kData, end ? kEndStream : 0, stream, m + msg);
}

inline std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// RST_STREAM (CANCEL) for stream.
inline std::string Reset(uint32_t stream) { return Encode(kRstStream, 0, stream, Be32(8)); }

// The largest windows HTTP/2 allows, for every stream and the connection:
// the server may send whatever it has at once.
inline std::string WideWindows() {
  return Encode(kSettings, 0, 0, std::string("\0\x04", 2) + Be32(0x7fffffff)) +
         Encode(kWindowUpdate, 0, 0, Be32(0x7fffffff - 65535));
}

// A TLS client (ALPN "h2") on one end of a socketpair whose other end is
// handed to the listener, or on a TCP connection.
class Client {
 public:
  explicit Client(net::ChanListener& chan) {
    IgnoreSigpipe();
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[0];
    GiveUpAfter(fd_);
    chan.Push(net::NewFdConn(sv[1]));
  }
  // Connected over TCP to 127.0.0.1:port instead; with rcvbuf, a receive
  // buffer of that size (for a peer that reads little or nothing).
  explicit Client(int port, int rcvbuf = 0) {
    IgnoreSigpipe();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    GiveUpAfter(fd_);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }

  // The TLS handshake; false when it failed.
  bool Handshake() {
    ctx_.reset(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_.get(), kAlpn, sizeof kAlpn);
    ssl_ = SSL_new(ctx_.get());
    SSL_set_fd(ssl_, fd_);
    bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }

  bool Send(const std::string& bytes) {
    return !bytes.empty() && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                                 static_cast<int>(bytes.size());
  }

  // The next frame, or none when the connection ends or nothing comes
  // within the time given.
  std::optional<Frame> Next(std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    std::string head;
    if (!Read(9, until, &head)) return std::nullopt;
    Frame f;
    size_t n = (static_cast<uint8_t>(head[0]) << 16) | (static_cast<uint8_t>(head[1]) << 8) |
               static_cast<uint8_t>(head[2]);
    f.type = static_cast<uint8_t>(head[3]);
    f.flags = static_cast<uint8_t>(head[4]);
    f.stream = ((static_cast<uint8_t>(head[5]) & 0x7fu) << 24) | (static_cast<uint8_t>(head[6]) << 16) |
               (static_cast<uint8_t>(head[7]) << 8) | static_cast<uint8_t>(head[8]);
    if (!Read(n, until, &f.payload)) return std::nullopt;
    return f;
  }

  // Reads frames until one of the type (and stream, when not 0) comes,
  // acknowledging the server's SETTINGS and PINGs on the way.
  std::optional<Frame> Await(uint8_t type, uint32_t stream, std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = Next(left);
      if (!f) return std::nullopt;
      Acknowledge(*f);
      if (f->type == type && (stream == 0 || f->stream == stream)) return f;
    }
  }

  void Acknowledge(const Frame& f) {
    if (f.type == kSettings && !(f.flags & kAck)) Send(Encode(kSettings, kAck, 0, ""));
    if (f.type == kPing && !(f.flags & kAck)) Send(Encode(kPing, kAck, 0, f.payload));
  }

  // True once the server has closed the connection (within the time given).
  bool Closed(std::chrono::milliseconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    char buf[4096];
    while (true) {
      if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      }
      ssize_t r = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::read(fd_, buf, sizeof buf);
      ERR_clear_error();
      if (r <= 0) return true;
    }
  }

 private:
  // Writing to a connection the server has closed fails instead of ending
  // the test program.
  static void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }
  // A handshake or write that the server never answers fails the test
  // instead of holding it.
  static void GiveUpAfter(int fd) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  bool Read(size_t n, std::chrono::steady_clock::time_point until, std::string* out) {
    out->clear();
    char buf[16384];
    while (out->size() < n) {
      if (SSL_pending(ssl_) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      }
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, n - out->size())));
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ) continue;
        return false;
      }
      out->append(buf, static_cast<size_t>(r));
    }
    return true;
  }

  int fd_ = -1;
  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_ = nullptr;
};

}  // namespace internal::capabilities::testrawh2
