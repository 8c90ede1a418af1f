#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <mutex>

#include "base/fmt.h"
#include "tlsconfig/tlsconfig.h"
#include "zarvo-provider/internal/client/dialer.h"

namespace zarvoprovider::internal::client::dialer::tcp {

namespace {

bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// TLS over another connection. OpenSSL works on memory buffers only, under
// ssl_mu_; the socket reads and writes happen outside that lock so that one
// thread can read while another writes. write_mu_ keeps the records in order.
class TLSConn final : public net::Conn {
 public:
  TLSConn(std::shared_ptr<net::Conn> raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
  }
  ~TLSConn() override {
    raw_->Close();
    SSL_free(ssl_);
  }

  base::Error Handshake() {
    for (;;) {
      int r, e;
      {
        std::lock_guard<std::mutex> l(ssl_mu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        e = SSL_get_error(ssl_, r);
      }
      if (auto err = FlushOut()) return err;
      if (r == 1) return {};
      if (e == SSL_ERROR_WANT_READ) {
        if (auto err = Fill()) {
          if (base::Is(err, base::ErrEOF)) return base::New("tls: handshake failed: connection closed by the peer");
          return err;
        }
        continue;
      }
      long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK)
        return base::New(base::Sprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(vr)));
      return base::New("tls: handshake failed: " + tlsconfig::OpenSSLErrors());
    }
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    std::lock_guard<std::mutex> rl(read_mu_);
    for (;;) {
      int r, e;
      {
        std::lock_guard<std::mutex> l(ssl_mu_);
        ERR_clear_error();
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        e = SSL_get_error(ssl_, r);
      }
      if (auto err = FlushOut()) return err;
      if (r > 0) return static_cast<size_t>(r);
      if (e == SSL_ERROR_ZERO_RETURN) return base::ErrEOF;
      if (e == SSL_ERROR_WANT_READ) {
        if (auto err = Fill()) return err;
        continue;
      }
      return base::New("tls: " + tlsconfig::OpenSSLErrors());
    }
  }

  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> wl(write_mu_);
    std::string out;
    {
      std::lock_guard<std::mutex> l(ssl_mu_);
      size_t done = 0;
      while (done < data.size()) {
        size_t w = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_, data.data() + done, data.size() - done, &w) != 1)
          return base::New("tls: write failed: " + tlsconfig::OpenSSLErrors());
        done += w;
      }
      out = DrainLocked();
    }
    if (!out.empty()) {
      auto r = raw_->Write(out);
      if (!r.ok()) return r.error();
    }
    return data.size();
  }

  base::Error Close() override { return raw_->Close(); }
  base::Error CloseWrite() override { return raw_->CloseWrite(); }
  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::Error SetDeadline(net::Deadline t) override { return raw_->SetDeadline(t); }
  base::Error SetReadDeadline(net::Deadline t) override { return raw_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(net::Deadline t) override { return raw_->SetWriteDeadline(t); }

 private:
  std::string DrainLocked() {
    std::string out;
    char tmp[16384];
    int k;
    while (BIO_ctrl_pending(wbio_) > 0 && (k = BIO_read(wbio_, tmp, sizeof tmp)) > 0) out.append(tmp, k);
    return out;
  }
  // Sends what OpenSSL produced (handshake records, alerts, key updates).
  base::Error FlushOut() {
    std::lock_guard<std::mutex> wl(write_mu_);
    std::string out;
    {
      std::lock_guard<std::mutex> l(ssl_mu_);
      out = DrainLocked();
    }
    if (out.empty()) return {};
    auto r = raw_->Write(out);
    return r.ok() ? base::Error{} : r.error();
  }
  // Feeds OpenSSL the next bytes from the socket.
  base::Error Fill() {
    char tmp[16384];
    auto r = raw_->Read(tmp, sizeof tmp);
    if (!r.ok()) return r.error();
    std::lock_guard<std::mutex> l(ssl_mu_);
    BIO_write(rbio_, tmp, static_cast<int>(*r));
    return {};
  }

  std::shared_ptr<net::Conn> raw_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex ssl_mu_, read_mu_, write_mu_;
};

base::Error LoadRoots(SSL_CTX* ctx, const qorvsdk::tlsclient::Config& cfg) {
  if (!cfg.root_ca_pem.empty()) {
    auto certs = tlsconfig::ParseCertificatesPEM(cfg.root_ca_pem);
    if (!certs.ok()) return base::Errorf("tls: reading root certificates: %w", certs.error());
    if (certs->empty()) return base::New("tls: no root certificates in the given PEM text");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& c : *certs) X509_STORE_add_cert(store, c.get());
    return {};
  }
  if (!cfg.root_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, cfg.root_ca_file.c_str(), nullptr) != 1)
      return base::New("tls: reading root certificates from " + cfg.root_ca_file + ": " + tlsconfig::OpenSSLErrors());
    return {};
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1)
    return base::New("tls: loading the system's root certificates: " + tlsconfig::OpenSSLErrors());
  return {};
}

}  // namespace

base::Result<std::shared_ptr<net::Conn>> TLSClient(const base::Context& ctx, std::shared_ptr<net::Conn> raw,
                                                   const std::string& host, const qorvsdk::tlsclient::Config& cfg) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!sctx) {
    raw->Close();
    return base::New("tls: " + tlsconfig::OpenSSLErrors());
  }
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  std::string name = cfg.server_name.empty() ? host : cfg.server_name;
  if (cfg.insecure_skip_verify) {
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    if (auto err = LoadRoots(sctx.get(), cfg)) {
      raw->Close();
      return err;
    }
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  SSL* ssl = SSL_new(sctx.get());
  if (!ssl) {
    raw->Close();
    return base::New("tls: " + tlsconfig::OpenSSLErrors());
  }
  bool ip = IsIPAddress(name);
  if (!ip && !name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!cfg.insecure_skip_verify) {
    if (name.empty()) {
      SSL_free(ssl);
      raw->Close();
      return base::New("tls: no server name to verify the certificate against");
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, name.c_str());
    }
  }
  SSL_set_connect_state(ssl);
  auto conn = std::make_shared<TLSConn>(raw, ssl);
  if (auto d = ctx.Deadline()) raw->SetDeadline(net::Deadline(*d));
  auto reg = ctx.OnDone([raw] { raw->Close(); });
  base::Error err = conn->Handshake();
  reg.Release();
  if (!err && ctx.Done()) err = ctx.Err();
  if (err) {
    raw->Close();
    return err;
  }
  raw->SetDeadline(net::Deadline{});
  return std::shared_ptr<net::Conn>(conn);
}

base::Result<std::shared_ptr<net::Conn>> Dialer::DialContext(const base::Context& parent, const std::string& address) {
  auto [ctx, cancel] = base::WithTimeout(parent, kDialTimeout);
  std::string host, port;
  if (auto err = net::SplitHostPort(address, &host, &port)) {
    cancel();
    return err;
  }
  int p = 0;
  try {
    p = std::stoi(port);
  } catch (...) {
    cancel();
    return base::New("dial tcp: address " + address + ": invalid port");
  }
  auto raw = net::DialTCP(ctx, host, p, std::chrono::duration_cast<std::chrono::milliseconds>(kDialTimeout));
  if (!raw.ok()) {
    cancel();
    return raw.error();
  }
  if (!TLSConfig) {
    cancel();
    return *raw;
  }
  auto c = TLSClient(ctx, *raw, host, *TLSConfig);
  cancel();
  return c;
}

base::Result<std::shared_ptr<net::Conn>> Dialer::Dial(const std::string& address) {
  return DialContext(base::Context::Background(), address);
}

}  // namespace zarvoprovider::internal::client::dialer::tcp
