#include "net/net.h"

#include <gtest/gtest.h>

#include <thread>

namespace net {
namespace {

using namespace std::chrono_literals;

TEST(Net, PipeCarriesBytesAndEOF) {
  auto p = Pipe();
  ASSERT_TRUE(p.ok());
  auto [a, b] = *p;
  ASSERT_TRUE(a->Write("hello").ok());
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

TEST(Net, TCPListenDialAccept) {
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
  EXPECT_FALSE(l.Push(b));
}

}  // namespace
}  // namespace net
