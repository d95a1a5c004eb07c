#include "pkg/repos/datastore/mongodb/sealing_leases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/storage/devstore.hpp"
#include "tests/support/devstore_process.hpp"

namespace vantrel::mongodb {
namespace {

using namespace std::chrono_literals;
using repos::SealingLease;
using repos::SealingLeaseCondition;
using storagetest::DevStore;
using storagetest::Probe;
using ::testing::HasSubstr;

const Context kCtx = Context::Background();
const auto kNoon = std::chrono::system_clock::time_point(std::chrono::seconds(1798804800));  // 2027-01-01 12:00 UTC

class SealingLeaseStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = Client::Connect(store.Uri());
    ASSERT_TRUE(connected.has_value()) << connected.error().Message();
    client = *connected;
    leases = std::make_shared<SealingLeaseRepo>(client, "vt_system");
  }
  void create(const SealingLease& lease) {
    auto created = leases->Create(kCtx, lease);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    ASSERT_TRUE(*created);
  }
  SealingLease stored(const std::string& chainId) {
    auto found = leases->Get(kCtx, chainId);
    EXPECT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_TRUE(found.has_value() && found->has_value());
    return found.has_value() && found->has_value() ? **found : SealingLease{};
  }

  DevStore store;
  std::shared_ptr<Client> client;
  std::shared_ptr<SealingLeaseRepo> leases;
};

TEST_F(SealingLeaseStoreTest, CreateStoresTheDocumentOnceWithTypedFields) {
  auto none = leases->Get(kCtx, "c1");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  const SealingLease first{"c1", "host:1:00000000000000aa", 1, kNoon + 1234ms};
  create(first);
  // pymongo, an independent client, sees the layout the node wrote.
  EXPECT_EQ(Probe({"layout", store.Uri(), "vt_system", "sealing_leases"}),
            "_id:string holder:string term:int64 expiresAt:date\n");
  auto again = leases->Create(kCtx, SealingLease{"c1", "host:2:00000000000000bb", 1, kNoon});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_FALSE(*again) << "a second first lease is a lost race, not an error";
  const SealingLease read = stored("c1");
  EXPECT_EQ(read.ChainId, "c1");
  EXPECT_EQ(read.Holder, first.Holder);
  EXPECT_EQ(read.Term, 1);
  EXPECT_EQ(read.ExpiresAt, first.ExpiresAt);
}

TEST_F(SealingLeaseStoreTest, ReplaceWritesOnlyWhenTheWholeConditionHolds) {
  create(SealingLease{"c1", "A", 4, kNoon});
  const SealingLease next{"c1", "B", 5, kNoon + 15s};
  struct Case {
    const char* name;
    SealingLeaseCondition condition;
    bool applies;
    const char* holderAfter;
  };
  const Case cases[] = {
      {"other term", {3, std::nullopt, std::nullopt}, false, "A"},
      {"other holder", {4, std::string("B"), std::nullopt}, false, "A"},
      {"not yet ended", {4, std::nullopt, kNoon}, false, "A"},  // expiresAt < noon is false at noon
      {"term, holder and ended", {4, std::string("A"), kNoon + 1ms}, true, "B"},
      {"the old term after the change", {4, std::string("A"), kNoon + 1ms}, false, "B"},
  };
  for (const Case& c : cases) {
    auto replaced = leases->Replace(kCtx, c.condition, next);
    ASSERT_TRUE(replaced.has_value()) << c.name << ": " << replaced.error().Message();
    EXPECT_EQ(*replaced, c.applies) << c.name;
    const SealingLease now = stored("c1");
    EXPECT_EQ(now.Holder, c.holderAfter) << c.name;
  }
  const SealingLease last = stored("c1");
  EXPECT_EQ(last.Term, 5);
  EXPECT_EQ(last.ExpiresAt, kNoon + 15s);
  auto missing = leases->Replace(kCtx, {1, std::nullopt, std::nullopt}, SealingLease{"c2", "A", 2, kNoon});
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing) << "a replacement never creates a lease";
  EXPECT_FALSE(leases->Get(kCtx, "c2")->has_value());
}

// Two nodes try to take the same ended lease at once: the server lets exactly one in.
TEST_F(SealingLeaseStoreTest, ConcurrentTakeOversOfOneTermHaveOneWinner) {
  for (int round = 0; round < 20; ++round) {
    const std::string chain = "race" + std::to_string(round);
    create(SealingLease{chain, "old", 1, kNoon});
    std::atomic<int> winners{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; ++t) {
      takers.emplace_back([&, t] {
        auto taken = leases->Replace(kCtx, {1, std::nullopt, kNoon + 1s},
                                     SealingLease{chain, "node" + std::to_string(t), 2, kNoon + 20s});
        if (taken.has_value() && *taken) ++winners;
      });
    }
    for (auto& t : takers) t.join();
    EXPECT_EQ(winners.load(), 1) << chain;
    EXPECT_EQ(stored(chain).Term, 2);
  }
}

TEST_F(SealingLeaseStoreTest, GetAllListsEveryChainInIdOrder) {
  create(SealingLease{"b", "B", 2, kNoon});
  create(SealingLease{"a", "A", 1, kNoon});
  auto all = leases->GetAll(kCtx);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ChainId, "a");
  EXPECT_EQ((*all)[1].ChainId, "b");
  EXPECT_EQ((*all)[1].Term, 2);
}

TEST_F(SealingLeaseStoreTest, DocumentWithoutTheLeaseFieldsIsAnErrorThatSaysWhatToDo) {
  auto doc = Document::FromJson(R"({"_id": "c1", "holder": "A", "term": "one"})");
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(Database(client, "vt_system").GetCollection("sealing_leases").InsertOne(kCtx, *doc).has_value());
  auto read = leases->Get(kCtx, "c1");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(),
            "error reading sealing lease: the lease document of chain \"c1\" lacks a text _id or holder, an integer "
            "term or a date expiresAt: remove it from sealing_leases and let a node take the lease anew");
}

// Through the driver's replica-set path, where the majority write concern is waited for.
TEST(SealingLeaseReplicaSetTest, WritesAndReadsThroughTheReplicaSetPath) {
  testing::DevstoreOptions options;
  options.extraArgs = {"--replSet", "rs0"};
  testing::DevstoreProcess store(options);
  auto connected = Client::Connect(store.Uri() + "/?replicaSet=rs0&serverSelectionTimeoutMS=5000");
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  SealingLeaseRepo leases(*connected, "vt_system");
  auto created = leases.Create(kCtx, SealingLease{"c1", "A", 1, kNoon});
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_TRUE(*created);
  auto taken = leases.Replace(kCtx, {1, std::nullopt, kNoon + 1ms}, SealingLease{"c1", "B", 2, kNoon + 15s});
  ASSERT_TRUE(taken.has_value()) << taken.error().Message();
  EXPECT_TRUE(*taken);
  auto read = leases.Get(kCtx, "c1");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->Holder, "B");
  EXPECT_EQ((*read)->Term, 2);
}

TEST_F(SealingLeaseStoreTest, UnreachableStoreFailsEachCallWithItsStep) {
  auto connected = Client::Connect("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300");
  ASSERT_TRUE(connected.has_value());
  SealingLeaseRepo gone(*connected, "vt_system");
  auto read = gone.Get(kCtx, "c1");
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().Message(), HasSubstr("error reading sealing lease: "));
  auto created = gone.Create(kCtx, SealingLease{"c1", "A", 1, kNoon});
  ASSERT_FALSE(created.has_value());
  EXPECT_THAT(created.error().Message(), HasSubstr("error writing sealing lease: "));
  auto replaced = gone.Replace(kCtx, {1, std::nullopt, std::nullopt}, SealingLease{"c1", "A", 2, kNoon});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_THAT(replaced.error().Message(), HasSubstr("error writing sealing lease: "));
}

}  // namespace
}  // namespace vantrel::mongodb
