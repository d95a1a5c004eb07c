#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cmd/vantrel/settings.hpp"
#include "tests/cmd/env_of.hpp"

namespace vantrel::node {
namespace {

TEST(NodeSettingsTest, DefaultsAreTheFixedValues) {
  for (const auto& env :
       {envOf({}), envOf({{"VANTREL_MONGO_URI", ""}, {"VANTREL_CHAIN_IDS", ""}, {"VANTREL_PORT", ""}})}) {
    auto s = ReadSettings(env);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->MongoUri, "mongodb://localhost:27017");
    EXPECT_EQ(s->ChainIds, (std::vector<std::string>{"rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM"}));
    EXPECT_EQ(s->Port, 4550);
    EXPECT_EQ(s->MetricsPort, std::nullopt);
    EXPECT_EQ(s->MetricsListen, "127.0.0.1");
    EXPECT_EQ(s->MaxClockSkewSeconds, std::nullopt);
    EXPECT_EQ(s->MaxBodyMemory, 0u);
    EXPECT_EQ(s->MaxConnections, 0);
  }
}

TEST(NodeSettingsTest, EdgeLimitsFromTheEnvironment) {
  auto s = ReadSettings(envOf({{"VANTREL_MAX_CLOCK_SKEW", "300"},
                               {"VANTREL_MAX_BODY_MEMORY", "1073741824"},
                               {"VANTREL_MAX_CONNECTIONS", "5000"}}));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->MaxClockSkewSeconds, 300);
  EXPECT_EQ(s->MaxBodyMemory, 1073741824u);
  EXPECT_EQ(s->MaxConnections, 5000);
}

TEST(NodeSettingsTest, MetricsListener) {
  auto s = ReadSettings(envOf({{"VANTREL_METRICS_PORT", "9464"}, {"VANTREL_METRICS_LISTEN", " 0.0.0.0 "}}));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->MetricsPort, 9464);
  EXPECT_EQ(s->MetricsListen, "0.0.0.0");
  auto empty = ReadSettings(envOf({{"VANTREL_METRICS_PORT", ""}, {"VANTREL_METRICS_LISTEN", ""}}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->MetricsPort, std::nullopt);
  EXPECT_EQ(empty->MetricsListen, "127.0.0.1");
}

TEST(NodeSettingsTest, ValuesFromTheEnvironment) {
  auto s = ReadSettings(envOf({{"VANTREL_MONGO_URI", "mongodb://u:p@db1:27018,db2:27018/?replicaSet=rs0"},
                               {"VANTREL_CHAIN_IDS", "chainA, chainB ,chainC"},
                               {"VANTREL_PORT", "65535"}}));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->MongoUri, "mongodb://u:p@db1:27018,db2:27018/?replicaSet=rs0");
  EXPECT_EQ(s->ChainIds, (std::vector<std::string>{"chainA", "chainB", "chainC"}));
  EXPECT_EQ(s->Port, 65535);
}

TEST(NodeSettingsTest, RefusedValuesNameTheVariable) {
  const std::string portHint = "\": give a port number from 1 to 65535";
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"VANTREL_PORT", "0"}}, "VANTREL_PORT is \"0" + portHint},
      {{{"VANTREL_PORT", "65536"}}, "VANTREL_PORT is \"65536" + portHint},
      {{{"VANTREL_PORT", "-1"}}, "VANTREL_PORT is \"-1" + portHint},
      {{{"VANTREL_PORT", "80x"}}, "VANTREL_PORT is \"80x" + portHint},
      {{{"VANTREL_PORT", " 80"}}, "VANTREL_PORT is \" 80" + portHint},
      {{{"VANTREL_PORT", "99999999999999999999"}}, "VANTREL_PORT is \"99999999999999999999" + portHint},
      {{{"VANTREL_METRICS_PORT", "0"}}, "VANTREL_METRICS_PORT is \"0" + portHint},
      {{{"VANTREL_METRICS_PORT", "9464x"}}, "VANTREL_METRICS_PORT is \"9464x" + portHint},
      {{{"VANTREL_CHAIN_IDS", "a,,b"}},
       "VANTREL_CHAIN_IDS holds an empty chain id: give chain ids separated by single commas"},
      {{{"VANTREL_CHAIN_IDS", "a,"}},
       "VANTREL_CHAIN_IDS holds an empty chain id: give chain ids separated by single commas"},
      {{{"VANTREL_CHAIN_IDS", " "}},
       "VANTREL_CHAIN_IDS holds an empty chain id: give chain ids separated by single commas"},
      {{{"VANTREL_CHAIN_IDS", "a,b, a"}}, "VANTREL_CHAIN_IDS names chain \"a\" twice: give each chain id once"},
      {{{"VANTREL_MAX_CLOCK_SKEW", "0"}}, "VANTREL_MAX_CLOCK_SKEW is \"0\": give a number of seconds from 1 to 86400"},
      {{{"VANTREL_MAX_CLOCK_SKEW", "5m"}},
       "VANTREL_MAX_CLOCK_SKEW is \"5m\": give a number of seconds from 1 to 86400"},
      {{{"VANTREL_MAX_CLOCK_SKEW", "-5"}},
       "VANTREL_MAX_CLOCK_SKEW is \"-5\": give a number of seconds from 1 to 86400"},
      {{{"VANTREL_MAX_BODY_MEMORY", "104857600"}},
       "VANTREL_MAX_BODY_MEMORY is \"104857600\": give a number of bytes of at least 104857601 (one body of the "
       "largest size)"},
      {{{"VANTREL_MAX_CONNECTIONS", "0"}},
       "VANTREL_MAX_CONNECTIONS is \"0\": give a number of connections from 1 to 1000000"},
  };
  for (const auto& [vars, message] : cases) {
    auto s = ReadSettings(envOf(vars));
    ASSERT_FALSE(s.has_value()) << vars.begin()->second;
    EXPECT_EQ(s.error().Message(), message);
  }
}

}  // namespace
}  // namespace vantrel::node
