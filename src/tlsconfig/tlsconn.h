// TLS over another connection, on OpenSSL memory buffers.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/net.h"

namespace tlsconfig {

// A connection carrying TLS over raw. The caller sets up ssl (context,
// names to verify, SSL_set_connect_state or SSL_set_accept_state) and hands
// it over; the connection frees it. OpenSSL works on memory buffers only,
// under one lock; the socket reads and writes happen outside it so that one
// thread can read while another writes, and writes keep their records in
// order. A read never waits for a write (which waits for as long as the
// peer does not read): records a read makes go with the next write, or at
// once when no write has the connection. Sending them is part of the read,
// bounded by its deadline as the read is: what did not go out by then (the
// peer reads nothing) stays first in line for the next write, or the next
// read that makes records, so the records keep their order.
class TLSConn final : public net::Conn {
 public:
  TLSConn(std::shared_ptr<net::Conn> raw, SSL* ssl);
  ~TLSConn() override;

  // Runs the handshake to its end over raw.
  base::Error Handshake();

  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Result<size_t> Write(std::string_view data) override;
  // Both parts in one write of the raw connection.
  base::Result<size_t> WriteV(std::string_view a, std::string_view b) override;
  base::Error Close() override { return raw_->Close(); }
  base::Error CloseWrite() override { return raw_->CloseWrite(); }
  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::Error SetDeadline(net::Deadline t) override;
  base::Error SetReadDeadline(net::Deadline t) override;
  base::Error SetWriteDeadline(net::Deadline t) override;

 private:
  std::string DrainLocked();
  base::Error FlushOut();
  // Sends the records a read made, unless a write has the connection (that
  // write sends them when done); never waits for it. for_read: the read's
  // deadline bounds the sending too.
  base::Error SendOwed(bool for_read);
  base::Error Fill();
  // The raw connection's write deadline: the read's while a read sends its
  // records, else the write's (under deadline_mu_).
  void ApplyWriteDeadlineLocked();

  std::shared_ptr<net::Conn> raw_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex ssl_mu_, read_mu_, write_mu_;
  std::atomic<bool> owed_{false};  // a read made records that are still to be sent
  std::string unsent_;             // records made and not yet sent whole (under write_mu_)
  std::atomic<size_t> unsent_bytes_{0};  // its size, for reads that look without the lock
  std::mutex deadline_mu_;         // taken last, never held while waiting
  net::Deadline read_deadline_{}, write_deadline_{};
  bool read_sending_ = false;  // a read sends its records (under deadline_mu_)
};

}  // namespace tlsconfig
