#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include "base/fmt.h"
#include "tlsconfig/roots.h"
#include "tlsconfig/tlsconfig.h"
#include "tlsconfig/tlsconn.h"
#include "zarvo-provider/internal/client/dialer.h"

namespace zarvoprovider::internal::client::dialer::tcp {

namespace {

bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The shared store lets any trusted certificate anchor a chain, as libcurl
// has it for the HTTPS transports. The broker's chain must end at a trusted
// root: a trusted intermediate or leaf alone anchors nothing here. The flag
// is cleared on this verification's own copy of the parameters, never on the
// store that other connections share.
int VerifyWholeChain(X509_STORE_CTX* store_ctx, void*) {
  X509_VERIFY_PARAM_clear_flags(X509_STORE_CTX_get0_param(store_ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return X509_verify_cert(store_ctx);
}

// The context shares the one store of its roots (read once, not per dial);
// files are read by the hardened reader, never opened by OpenSSL.
base::Error LoadRoots(SSL_CTX* ctx, const qorvsdk::tlsclient::Config& cfg) {
  auto roots = tlsconfig::Roots(cfg.root_ca_pem, cfg.root_ca_file);
  if (!roots.ok()) return base::Errorf("tls: %w", roots.error());
  tlsconfig::UseRoots(ctx, **roots);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyWholeChain, nullptr);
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
  auto conn = std::make_shared<tlsconfig::TLSConn>(raw, ssl);
  if (auto d = ctx.Deadline()) raw->SetDeadline(net::Deadline(*d));
  auto reg = ctx.OnDone([raw] { raw->Close(); });
  base::Error err = conn->Handshake();
  reg.Release();
  if (!err && ctx.Done()) err = ctx.Err();
  if (err) {
    raw->Close();
    // The deadline ends the handshake through the socket's deadline or by
    // closing it, whichever comes first; either way it is reported as the
    // time-out it is (as a TCP dial's), and a cancelled dial as cancelled.
    bool timed_out = base::Is(err, net::ErrDeadlineExceeded) || base::Is(ctx.Err(), base::ErrDeadlineExceeded);
    if (timed_out) return base::Wrap("tls handshake with " + host + ": i/o timeout", net::ErrDeadlineExceeded);
    if (ctx.Done()) return base::Errorf("tls handshake with %s: %w", host, ctx.Err());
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
