#include "credentialprovider/builtin/factory/factory.h"

#include <gtest/gtest.h>

namespace factory = credentialprovider::builtin::factory;

namespace {

TEST(ProviderFactories, HoldsTheEightTypes) {
  const auto& table = factory::ProviderFactories();
  std::vector<std::string> names;
  for (const auto& [name, f] : table) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"aws", "azure", "confluent", "gcp", "gitlab", "mongodb-atlas",
                                             "postgres", "twilio"}));
  EXPECT_EQ(table.count("AWS"), 0u) << "names are case-sensitive";
  for (const auto& [name, f] : table) {
    auto p = f();
    if (p.ok()) {
      EXPECT_TRUE(*p) << name;
      continue;
    }
    // Only an entry whose module is missing from the build may fail, and it says so.
    EXPECT_NE(name, "gitlab");
    EXPECT_EQ(base::CodeOf(p.error()), base::Code::Unimplemented) << name;
  }
  // Every call makes a fresh instance.
  EXPECT_NE(table.at("gitlab")()->get(), table.at("gitlab")()->get());
}

}  // namespace
