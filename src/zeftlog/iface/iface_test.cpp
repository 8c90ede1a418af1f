/*
 * Drives a real logger through the interface and checks the text it writes to an in-memory writer,
 * along with the level, name and implied pairs read back.
 */
#include "zeftlog/iface/iface.h"

#include <gtest/gtest.h>

namespace zeftlog {
namespace {

class Buffer : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    // Collects every write in one string, so the checks can search all lines at the end.
    s.append(d);
    return d.size();
  }
  std::string s;
};

TEST(LoggerInterfaceTest, ServesAZeftlogLogger) {
  auto buf = std::make_shared<Buffer>();
  LoggerIfacePtr l = AsInterface(New({.Name = "gw", .Level = Level::Debug, .Output = buf, .DisableTime = true}));
  EXPECT_EQ(AsInterface(nullptr), nullptr);
  // Trace lies below the logger's Debug level, so this must leave no text.
  l->Trace("hidden");
  l->Info("hello", "k", 1);
  l->With("a", "b")->Named("sub")->Warn("careful");
  l->Log(Level::Error, "bad", "error", base::New("boom"));
  EXPECT_EQ(buf->s.find("hidden"), std::string::npos);
  EXPECT_NE(buf->s.find("[INFO]  gw: hello: k=1"), std::string::npos) << buf->s;
  EXPECT_NE(buf->s.find("[WARN]  gw.sub: careful: a=b"), std::string::npos) << buf->s;
  EXPECT_NE(buf->s.find("[ERROR] gw: bad: error=boom"), std::string::npos) << buf->s;
  EXPECT_EQ(l->GetLevel(), Level::Debug);
  EXPECT_TRUE(l->IsDebug());
  EXPECT_FALSE(l->IsTrace());
  // Key and value count separately, so one pair gives 2.
  EXPECT_EQ(l->With("x", 1)->ImpliedArgs().size(), 2u);
  EXPECT_EQ(l->ResetNamed("other")->Name(), "other");
}

}  // namespace
}  // namespace zeftlog
