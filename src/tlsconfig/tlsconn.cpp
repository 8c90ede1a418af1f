#include "tlsconfig/tlsconn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/fmt.h"
#include "tlsconfig/tlsconfig.h"

namespace tlsconfig {

TLSConn::TLSConn(std::shared_ptr<net::Conn> raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
}

TLSConn::~TLSConn() {
  raw_->Close();
  SSL_free(ssl_);
}

base::Error TLSConn::Handshake() {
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
    return base::New("tls: handshake failed: " + OpenSSLErrors());
  }
}

namespace {
// Records a read could not send that it lets wait before it reads more: a
// peer that keeps asking for answers and never reads them gets no more
// answers than this kept for it.
constexpr size_t kMaxUnsent = 1u << 20;
}  // namespace

base::Result<size_t> TLSConn::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  std::lock_guard<std::mutex> rl(read_mu_);
  for (;;) {
    if (unsent_bytes_.load() > kMaxUnsent) {
      if (auto err = SendOwed(/*for_read=*/true)) return err;
    }
    int r, e;
    bool made_output;
    {
      std::lock_guard<std::mutex> l(ssl_mu_);
      ERR_clear_error();
      r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      e = SSL_get_error(ssl_, r);
      made_output = BIO_ctrl_pending(wbio_) > 0;
    }
    // Records that reading made (an alert, a handshake message) go out now
    // only if no write has the connection: a read never waits for a write,
    // which may be blocked for as long as the peer does not read. A write
    // that has it sends them when it is done. Records a read could not send
    // by its deadline are tried again.
    base::Error send_err;
    if (made_output) owed_.store(true);
    if (owed_.load()) send_err = SendOwed(/*for_read=*/true);
    // What was read is the caller's, whatever became of the sending; its
    // error, if it lasts, comes again with the next read or write.
    if (r > 0) return static_cast<size_t>(r);
    if (send_err) return send_err;
    if (e == SSL_ERROR_ZERO_RETURN) return base::ErrEOF;
    if (e == SSL_ERROR_WANT_READ) {
      if (auto err = Fill()) return err;
      continue;
    }
    return base::New("tls: " + OpenSSLErrors());
  }
}

base::Result<size_t> TLSConn::Write(std::string_view data) { return WriteV(data, {}); }

base::Result<size_t> TLSConn::WriteV(std::string_view a, std::string_view b) {
  std::unique_lock<std::mutex> wl(write_mu_);
  std::string out = std::move(unsent_);
  unsent_.clear();
  {
    std::lock_guard<std::mutex> l(ssl_mu_);
    for (std::string_view part : {a, b}) {
      size_t done = 0;
      while (done < part.size()) {
        size_t w = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_, part.data() + done, part.size() - done, &w) != 1) {
          unsent_ = std::move(out);
          unsent_bytes_.store(unsent_.size());
          return base::New("tls: write failed: " + OpenSSLErrors());
        }
        done += w;
      }
    }
    out += DrainLocked();
  }
  unsent_bytes_.store(0);
  base::Error err;
  if (!out.empty()) {
    auto r = raw_->Write(out);
    if (!r.ok()) err = r.error();
  }
  wl.unlock();
  // Records a read made meanwhile.
  if (!err && owed_.load()) err = SendOwed(/*for_read=*/false);
  if (err) return err;
  return a.size() + b.size();
}

base::Error TLSConn::SendOwed(bool for_read) {
  for (;;) {
    // The lock is tried before the flag is taken: a write that has the
    // connection looks at the flag only after it lets go, so records
    // flagged while it held the lock are sent by it.
    std::unique_lock<std::mutex> wl(write_mu_, std::try_to_lock);
    if (!wl.owns_lock()) return {};
    if (!owed_.exchange(false)) return {};
    std::string out = std::move(unsent_);
    unsent_.clear();
    {
      std::lock_guard<std::mutex> l(ssl_mu_);
      out += DrainLocked();
    }
    if (out.empty()) continue;
    if (for_read) {
      std::lock_guard<std::mutex> dl(deadline_mu_);
      read_sending_ = true;
      ApplyWriteDeadlineLocked();
    }
    auto [sent, err] = raw_->WriteSome(out);
    if (for_read) {
      std::lock_guard<std::mutex> dl(deadline_mu_);
      read_sending_ = false;
      ApplyWriteDeadlineLocked();
    }
    if (err) {
      // The rest goes first with the next write, or the next read's records.
      if (sent < out.size()) unsent_ = out.substr(sent);
      unsent_bytes_.store(unsent_.size());
      owed_.store(true);
      return err;
    }
    unsent_bytes_.store(0);
  }
}

void TLSConn::ApplyWriteDeadlineLocked() {
  (void)raw_->SetWriteDeadline(read_sending_ ? read_deadline_ : write_deadline_);
}

base::Error TLSConn::SetDeadline(net::Deadline t) {
  SetReadDeadline(t);
  return SetWriteDeadline(t);
}

base::Error TLSConn::SetReadDeadline(net::Deadline t) {
  std::lock_guard<std::mutex> dl(deadline_mu_);
  read_deadline_ = t;
  (void)raw_->SetReadDeadline(t);
  // A read sending its records ends that at its new deadline too.
  if (read_sending_) ApplyWriteDeadlineLocked();
  return {};
}

base::Error TLSConn::SetWriteDeadline(net::Deadline t) {
  std::lock_guard<std::mutex> dl(deadline_mu_);
  write_deadline_ = t;
  ApplyWriteDeadlineLocked();
  return {};
}

std::string TLSConn::DrainLocked() {
  std::string out;
  char tmp[16384];
  int k;
  while (BIO_ctrl_pending(wbio_) > 0 && (k = BIO_read(wbio_, tmp, sizeof tmp)) > 0)
    out.append(tmp, static_cast<size_t>(k));
  return out;
}

// Sends what OpenSSL produced (handshake records, alerts, key updates).
base::Error TLSConn::FlushOut() {
  std::lock_guard<std::mutex> wl(write_mu_);
  std::string out = std::move(unsent_);
  unsent_.clear();
  {
    std::lock_guard<std::mutex> l(ssl_mu_);
    out += DrainLocked();
  }
  unsent_bytes_.store(0);
  if (out.empty()) return {};
  auto r = raw_->Write(out);
  return r.ok() ? base::Error{} : r.error();
}

// Feeds OpenSSL the next bytes from the raw connection.
base::Error TLSConn::Fill() {
  char tmp[16384];
  auto r = raw_->Read(tmp, sizeof tmp);
  if (!r.ok()) return r.error();
  std::lock_guard<std::mutex> l(ssl_mu_);
  BIO_write(rbio_, tmp, static_cast<int>(*r));
  return {};
}

}  // namespace tlsconfig
