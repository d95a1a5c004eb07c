/*
 * Tests the lease listing at two levels: LeaseTable is called directly with a fixed clock, and the
 * built program is run against a dev store or an address where no store answers. The program runs
 * check exit code, stdout and stderr, with patterns wherever the real clock or the driver's
 * wording shows through.
 */
#include "cmd/vantrel-cli/lease.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cmd/run_program.hpp"
#include "tests/support/devstore_process.hpp"

namespace vantrel::testing {
namespace {

using ::testing::MatchesRegex;

const std::string kCli = VANTREL_BINARY_DIR "/cmd/vantrel-cli/vantrel-cli";

TEST(LeaseTableTest, HolderTermAndSecondsLeftOrSinceTheEnd) {
  const std::vector<cli::LeaseDocument> leases = {
      {"chainA", "n1:10:00000000000000aa", 3, 1'000'012'400},
      {"chainLonger", "n2:20:00000000000000bb", 12, 999'996'800},
  };
  // Times are in milliseconds, with the current time as second argument: 1'000'012'400 lies 12,400
  // ms ahead and prints 12.4, while 999'996'800 is 3,200 ms past and prints "ended 3.2 s ago".
  // Columns widen to their longest entry.
  EXPECT_EQ(cli::LeaseTable(leases, 1'000'000'000),
            "CHAIN        HOLDER                    TERM  SECONDS LEFT\n"
            "chainA       n1:10:00000000000000aa       3  12.4\n"
            "chainLonger  n2:20:00000000000000bb      12  ended 3.2 s ago\n");
}

// Leases written by pymongo (an independent client) in the node's layout, read by the
// program against a dev store.
TEST(LeaseCommandTest, ShowsEveryLeaseOrOneChainsFromTheSystemDatabase) {
  DevstoreProcess store;
  ProgramOptions none;
  none.args = {"lease"};
  none.env = {"VANTREL_MONGO_URI=" + store.Uri()};
  none.input = "";
  // The store is still empty, which counts as a normal answer: exit code 0 and an explanation on
  // stdout.
  ProgramRun empty = RunProgram(kCli, none);
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "no sealing leases: no node in lease mode (VANTREL_SEALING=lease) has sealed a chain on this "
            "system database\n");

  ProgramOptions write;
  // zeta is inserted before alpha, so the alphabetical listing expected below cannot come from
  // insertion order.
  write.args = {"-c", R"(
import datetime, sys
from bson.int64 import Int64
from pymongo import MongoClient
c = MongoClient(sys.argv[1])["vt_system"]["sealing_leases"]
now = datetime.datetime.now(datetime.timezone.utc)
c.insert_one({"_id": "zeta", "holder": "h2:7:00000000000000bb", "term": Int64(4), "expiresAt": now - datetime.timedelta(seconds=30)})
c.insert_one({"_id": "alpha", "holder": "h1:5:00000000000000aa", "term": Int64(2), "expiresAt": now + datetime.timedelta(seconds=14)})
)",
                store.Uri()};
  write.env = {"PATH=/usr/bin:/bin"};
  write.input = "";
  ProgramRun written = RunProgram("/usr/bin/python3", write);
  ASSERT_EQ(written.exitCode, 0) << written.err;

  ProgramRun all = RunProgram(kCli, none);
  EXPECT_EQ(all.exitCode, 0) << all.err;
  // Time passes between the write and this read. alpha starts with 14 s left and may drop to 10.0;
  // zeta starts 30 s past its end and may reach 59.9.
  EXPECT_THAT(all.out, MatchesRegex("CHAIN  HOLDER                   TERM  SECONDS LEFT\n"
                                    "alpha  h1:5:00000000000000aa       2  1[0-4]\\.[0-9]\n"
                                    "zeta   h2:7:00000000000000bb       4  ended [345][0-9]\\.[0-9] s ago\n"));

  ProgramOptions one = none;
  one.args = {"lease", "--chain", "zeta"};
  ProgramRun single = RunProgram(kCli, one);
  EXPECT_EQ(single.exitCode, 0) << single.err;
  EXPECT_THAT(single.out, MatchesRegex("CHAIN  HOLDER                   TERM  SECONDS LEFT\n"
                                       "zeta   h2:7:00000000000000bb       4  ended [345][0-9]\\.[0-9] s ago\n"));
}

TEST(LeaseCommandTest, UnreachableStoreSaysWhatToCheck) {
  ProgramOptions gone;
  // The 300 ms selection timeout makes the driver give up quickly instead of waiting out its much
  // longer default.
  gone.args = {"lease", "--mongo-uri", "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300"};
  gone.input = "";
  ProgramRun r = RunProgram(kCli, gone);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, ::testing::HasSubstr("vantrel-cli lease: error reading sealing_leases: "));
  EXPECT_THAT(r.err, ::testing::HasSubstr("(check --mongo-uri or VANTREL_MONGO_URI and that the server runs)"));
}

}  // namespace
}  // namespace vantrel::testing
