#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cmd/vantrel/settings.hpp"
#include "tests/cmd/env_of.hpp"

namespace vantrel::node {
namespace {

TEST(SealingSettingsTest, OnWithAFifteenSecondLeaseUnlessSaidOtherwise) {
  for (const auto& env : {envOf({}), envOf({{"VANTREL_SEALING", ""}, {"VANTREL_SEALING_LEASE_SECONDS", ""}})}) {
    auto s = ReadSettings(env);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->Sealing, SealingMode::On);
    EXPECT_EQ(s->SealingLeaseSeconds, 15);
  }
  const std::pair<const char*, SealingMode> modes[] = {
      {"on", SealingMode::On}, {"off", SealingMode::Off}, {"lease", SealingMode::Lease}};
  for (const auto& [text, mode] : modes) {
    auto s = ReadSettings(envOf({{"VANTREL_SEALING", text}}));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->Sealing, mode) << text;
  }
  for (const auto& [text, seconds] : {std::pair{"5", 5}, std::pair{"3600", 3600}, std::pair{"6", 6}}) {
    auto s = ReadSettings(envOf({{"VANTREL_SEALING_LEASE_SECONDS", text}}));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->SealingLeaseSeconds, seconds);
  }
}

TEST(SealingSettingsTest, RefusedValuesNameTheSettingAndWhatItTakes) {
  const std::string modes =
      "\": give on (seal every configured chain), off (serve the API only, seal nothing) or lease (seal each "
      "configured chain while this node holds its sealing lease)";
  const std::string seconds = "\": give whole seconds from 5 to 3600";
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"VANTREL_SEALING", "yes"}}, "VANTREL_SEALING is \"yes" + modes},
      {{{"VANTREL_SEALING", "ON"}}, "VANTREL_SEALING is \"ON" + modes},
      {{{"VANTREL_SEALING", "lease "}}, "VANTREL_SEALING is \"lease " + modes},
      {{{"VANTREL_SEALING_LEASE_SECONDS", "4"}}, "VANTREL_SEALING_LEASE_SECONDS is \"4" + seconds},
      {{{"VANTREL_SEALING_LEASE_SECONDS", "3601"}}, "VANTREL_SEALING_LEASE_SECONDS is \"3601" + seconds},
      {{{"VANTREL_SEALING_LEASE_SECONDS", "15s"}}, "VANTREL_SEALING_LEASE_SECONDS is \"15s" + seconds},
      {{{"VANTREL_SEALING_LEASE_SECONDS", "7.5"}}, "VANTREL_SEALING_LEASE_SECONDS is \"7.5" + seconds},
      {{{"VANTREL_SEALING_LEASE_SECONDS", "-15"}}, "VANTREL_SEALING_LEASE_SECONDS is \"-15" + seconds},
  };
  for (const auto& [vars, message] : cases) {
    auto s = ReadSettings(envOf(vars));
    ASSERT_FALSE(s.has_value()) << vars.begin()->second;
    EXPECT_EQ(s.error().Message(), message);
  }
}

}  // namespace
}  // namespace vantrel::node
