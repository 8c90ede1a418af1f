/*
 * Exercises the connection and listener API over real sockets: delivery and end of input,
 * deadlines, two-part writes, address splitting and the hand-fed listener. A base::Error tests
 * true when it holds a failure, so ASSERT_FALSE around a call that returns one means the call must
 * succeed. Where a call would wait with no deadline set beforehand, a second thread supplies the
 * event that ends the wait.
 */
#include "net/net.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace net {
namespace {

using namespace std::chrono_literals;

TEST(Net, PipeCarriesBytesAndEOF) {
  auto p = Pipe();
  ASSERT_TRUE(p.ok());
  auto [a, b] = *p;
  ASSERT_TRUE(a->Write("hello").ok());
  // The half-close is what ends the loop below: a stays open, so without it the Read after "hello"
  // would wait forever.
  ASSERT_FALSE(a->CloseWrite());
  std::string got;
  char buf[8];
  for (;;) {
    auto r = b->Read(buf, sizeof buf);
    if (!r.ok()) {
      EXPECT_TRUE(base::Is(r.error(), base::ErrEOF));
      break;
    }
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "hello");
}

TEST(Net, ReadDeadlineAndCloseUnblock) {
  auto [a, b] = *Pipe();
  b->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  char buf[4];
  auto r = b->Read(buf, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrDeadlineExceeded));
  // A default time point removes the expired deadline; left in place, it would fail the next Read
  // before Close has its turn.
  b->SetReadDeadline({});
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b->Close();
  });
  r = b->Read(buf, 4);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrClosed));
}

// A deadline set while a reader or a writer already waits ends that wait.
TEST(Net, DeadlineSetDuringAWaitEndsIt) {
  auto [a, b] = *Pipe();
  char buf[4];
  std::thread reader_deadline([&] {
    std::this_thread::sleep_for(30ms);
    b->SetReadDeadline(std::chrono::steady_clock::now() + 10ms);
  });
  auto r = b->Read(buf, sizeof buf);
  reader_deadline.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrDeadlineExceeded));

  // Nobody reads b: the writer fills the socket buffers and waits.
  std::string big(8 << 20, 'w');
  std::thread writer_deadline([&] {
    std::this_thread::sleep_for(30ms);
    a->SetWriteDeadline(std::chrono::steady_clock::now() + 10ms);
  });
  // The 4-byte head and the 8388608-byte body count as one write, so a timeout after part of them
  // went out is still an error.
  auto w = a->WriteV("head", big);
  writer_deadline.join();
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(base::Is(w.error(), ErrDeadlineExceeded));
}

// Both parts of a WriteV arrive whole and in order, however the socket
// splits them.
TEST(Net, WriteVCarriesBothParts) {
  auto [a, b] = *Pipe();
  std::string head(12, 'h'), body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  // The init-capture copies the shared_ptr, so the thread holds its own reference to the
  // connection.
  std::thread writer([&, a = a] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*a->WriteV(head, body), head.size() + body.size());
    // An empty first part is allowed and adds nothing to the count: 0 + 4.
    EXPECT_EQ(*a->WriteV("", "tail"), 4u);
    a->CloseWrite();
  });
  std::string got;
  std::vector<char> buf(100000);
  for (;;) {
    auto r = b->Read(buf.data(), buf.size());
    if (!r.ok()) break;
    got.append(buf.data(), *r);
  }
  writer.join();
  // Compared inside EXPECT_TRUE so that a failure prints the size received (9437224 expected) and
  // not megabytes of text.
  EXPECT_TRUE(got == head + body + head + body + head + body + "tail") << got.size();
}

TEST(Net, TCPListenDialAccept) {
  // Port 0 lets the system choose a free port, which GetAddr then reports for the dial.
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::string host, port;
  ASSERT_FALSE(SplitHostPort((*l)->GetAddr().address, &host, &port));
  std::thread t([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Write("pong").ok());
    (*c)->Close();
  });
  auto c = DialTCP(base::Context(), host, std::stoi(port), 2s);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  char buf[4];
  ASSERT_FALSE(base::ReadFull(**c, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "pong");
  t.join();
  (*l)->Close();
  EXPECT_TRUE(base::Is((*l)->Accept().error(), ErrClosed));
}

TEST(Net, SplitHostPortForms) {
  std::string h, p;
  EXPECT_FALSE(SplitHostPort("[::1]:443", &h, &p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "443");
  EXPECT_EQ(SplitHostPort("nohost", &h, &p).Message(), "address nohost: missing port in address");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

TEST(Net, ChanListenerHandsOverConnections) {
  ChanListener l;
  auto [a, b] = *Pipe();
  EXPECT_TRUE(l.Push(a));
  auto got = l.Accept();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), a.get());
  l.Close();
  EXPECT_TRUE(base::Is(l.Accept().error(), ErrClosed));
  // Push after Close must refuse the connection, not queue it for an Accept that can no longer
  // succeed.
  EXPECT_FALSE(l.Push(b));
}

}  // namespace
}  // namespace net
