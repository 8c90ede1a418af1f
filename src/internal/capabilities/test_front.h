// Test support for the capability server's tests: a TCP front for a
// net::ChanListener, so that ordinary gRPC clients reach a server that takes
// its connections from that listener. Each accepted TCP connection is handed
// to the listener as it is or, with via_streams, joined to a stream of a
// multiplexed session whose other end hands its streams to the listener, as
// the broker link does.
//
// Destroy the front after the server has stopped.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "zwirlo/zwirlo.h"

namespace internal::capabilities::testfront {

class TCPFront {
 public:
  TCPFront(std::shared_ptr<net::ChanListener> chan, bool via_streams) : chan_(std::move(chan)) {
    if (via_streams) {
      auto p = *net::Pipe();
      zwirlo::Config cfg = zwirlo::DefaultConfig();
      cfg.EnableKeepAlive = false;
      mux_client_ = *zwirlo::Client(p.first, &cfg);
      mux_server_ = *zwirlo::Server(p.second, &cfg);
      mux_acceptor_ = std::thread([this] {
        for (;;) {
          auto st = mux_server_->Accept();
          if (!st.ok()) return;
          chan_->Push(*st);
        }
      });
    }
    tcp_ = *net::ListenTCP("127.0.0.1", 0);
    std::string host, p;
    EXPECT_FALSE(net::SplitHostPort(tcp_->GetAddr().address, &host, &p));
    port = std::stoi(p);
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = tcp_->Accept();
        if (!c.ok()) return;
        if (!mux_client_) {
          {
            std::lock_guard<std::mutex> l(mu_);
            accepted_.push_back(*c);
          }
          chan_->Push(*c);
          continue;
        }
        auto st = mux_client_->Open();
        if (!st.ok()) return;
        std::lock_guard<std::mutex> l(mu_);
        accepted_.push_back(*st);
        pumps_.emplace_back(Pump, *c, *st);
        pumps_.emplace_back(Pump, *st, *c);
      }
    });
  }

  ~TCPFront() {
    tcp_->Close();
    acceptor_.join();
    if (mux_client_) {
      mux_client_->Close();
      mux_server_->Close();
      mux_acceptor_.join();
      DropConnections();
    }
    for (auto& t : pumps_) t.join();
  }

  // Ends every connection handed to the listener (the stream, with
  // via_streams), as the broker link does when a stream is reset or the
  // session ends.
  void DropConnections() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& c : accepted_) c->Close();
  }

  int port = 0;

 private:
  // Copies from one side to the other; when the other side takes no more
  // (its peer went away), the side read from is ended too (a stream is
  // reset, as the broker does).
  static void Pump(std::shared_ptr<net::Conn> from, std::shared_ptr<net::Conn> to) {
    std::vector<char> buf(32 << 10);
    for (;;) {
      auto n = from->Read(buf.data(), buf.size());
      if (!n.ok()) break;
      if (!to->Write(std::string_view(buf.data(), *n)).ok()) {
        if (auto z = std::dynamic_pointer_cast<zwirlo::Stream>(from)) {
          z->Reset();
        } else {
          from->Close();
        }
        break;
      }
    }
    to->CloseWrite();
  }

  std::shared_ptr<net::ChanListener> chan_;
  std::shared_ptr<net::Listener> tcp_;
  std::thread acceptor_;
  zwirlo::SessionPtr mux_client_, mux_server_;
  std::thread mux_acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> accepted_;
  std::vector<std::thread> pumps_;
};

}  // namespace internal::capabilities::testfront
