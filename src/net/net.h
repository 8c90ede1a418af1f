// Connections and listeners (Go's net.Conn / net.Listener), so that a TCP
// socket, a socketpair end and a multiplexed stream can be served alike.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace net {

struct Addr {
  std::string network;  // "tcp", "unix", "zwirlo", "zarvo", ...
  std::string address;  // "127.0.0.1:7224"
  const std::string& String() const { return address; }
};

// Returned by operations on a closed connection or listener ("use of closed network connection").
extern const base::Error ErrClosed;
// Returned when a read or write deadline passes ("i/o timeout").
extern const base::Error ErrDeadlineExceeded;

using Deadline = std::chrono::steady_clock::time_point;  // Deadline{} means none

class Conn : public base::Reader, public base::Writer {
 public:
  // Read: count > 0, or base::ErrEOF once the peer finished sending, or an error.
  // Write: all of data, or an error. Both may be called from different threads.
  virtual base::Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  virtual base::Error SetDeadline(Deadline t) = 0;
  virtual base::Error SetReadDeadline(Deadline t) = 0;
  virtual base::Error SetWriteDeadline(Deadline t) = 0;
  // Half-close: no more writes; the peer reads EOF. Optional (default: Close).
  virtual base::Error CloseWrite() { return Close(); }
  // Writes a then b as one write (a frame header and its payload without
  // joining them first where the connection can). Default: joins them.
  virtual base::Result<size_t> WriteV(std::string_view a, std::string_view b);
  // Write that also says how many bytes went out before a failure (a
  // deadline that passed, a closed connection): the count, with the error
  // when not all of data went. Default: Write, which tells no count (a
  // failed write is reported as none sent).
  virtual std::pair<size_t, base::Error> WriteSome(std::string_view data);
  // Push delivery, where the connection supports it (else false and nothing
  // changes): from now on received bytes are handed to on_data, in order, by
  // the thread that receives them, and Read is no longer used; on_end is
  // called once when input ends (base::ErrEOF after the peer's last byte, or
  // the error). Both run on the connection's receive thread, possibly with its
  // locks held: they must neither block long nor call back into this
  // connection. Call with no Read in progress.
  virtual bool SetReceiver(std::function<void(std::string_view)> on_data, std::function<void(base::Error)> on_end) {
    (void)on_data;
    (void)on_end;
    return false;
  }
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; ErrClosed once Close was called.
  virtual base::Result<std::shared_ptr<Conn>> Accept() = 0;
  virtual base::Error Close() = 0;
  virtual Addr GetAddr() const = 0;
};

// A connection over a stream socket file descriptor (owned; closed by Close).
std::shared_ptr<Conn> NewFdConn(int fd, Addr local = {"unix", ""}, Addr remote = {"unix", ""});
// Two connected in-memory connections (a socketpair).
base::Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> Pipe();

// TCP. host may be a name or an address; "" or "0.0.0.0" listens on every interface.
base::Result<std::shared_ptr<Listener>> ListenTCP(const std::string& host, int port);
base::Result<std::shared_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& host, int port,
                                            std::chrono::milliseconds timeout);
// Splits "host:port" (with [v6] brackets) like Go's net.SplitHostPort.
base::Error SplitHostPort(const std::string& hostport, std::string* host, std::string* port);
std::string JoinHostPort(const std::string& host, const std::string& port);

// A listener fed by hand (tests, and adapters that receive connections from
// elsewhere): Push hands a connection to the next Accept.
class ChanListener : public Listener {
 public:
  explicit ChanListener(Addr addr = {"chan", "chan"});
  base::Result<std::shared_ptr<Conn>> Accept() override;
  base::Error Close() override;
  Addr GetAddr() const override { return addr_; }
  // False when the listener is closed (the connection is then closed too).
  bool Push(std::shared_ptr<Conn> c);

 private:
  struct State;
  std::shared_ptr<State> st_;
  Addr addr_;
};

}  // namespace net
