/*
 * Runs the built program's verify command over chains that a Python script writes into a dev
 * store, either intact or damaged in a named way. Each test first builds its chain and asserts
 * that the script succeeded, then runs verify and compares output and exit code. The tests expect
 * exit code 0 for no faults, 1 for faults found and 2 for a chain that is not known.
 */
#include <gtest/gtest.h>

#include "tests/cmd/run_program.hpp"
#include "tests/support/devstore_process.hpp"

namespace vantrel::testing {
namespace {

const std::string kCli = VANTREL_BINARY_DIR "/cmd/vantrel-cli/vantrel-cli";
const std::string kMakeChain = VANTREL_SOURCE_DIR "/tests/cli/make_chain.py";
// All but the last two digits of a transaction id; the cases append "10" or "11" to complete it.
const std::string kTxn = "00000000-0000-4000-8000-0000000000";

// verify over chains written by tests/cli/make_chain.py (hashlib and python3-ecdsa), each
// intact or damaged in one way.
TEST(VerifyTest, NamesEachKindOfFault) {
  // One store serves every case, so each case needs a chain id and database of its own, or damage
  // from one would show up in the next.
  DevstoreProcess store;
  struct Case {
    std::string damage;
    std::vector<std::string> faults;
  };
  // One kind of damage can break several checks. A block's hash covers its predecessor's id and
  // its transaction texts, so first-prev and block-text also void the block signature, and a
  // changed payload breaks both the full proof and the stripped signature. The high-S case has its
  // own message because ECDSA accepts both s and the curve order minus s: such a signature
  // verifies, yet is a second form of the same one.
  const Case cases[] = {
      {"", {}},
      {"prev-id", {"fault: block 60000002: prevId \"60000000\" is not the previous block \"60000001\"\n"}},
      {"prev-proof", {"fault: block 60000002: prevProof is not the previous block's proof\n"}},
      {"first-prev",
       {"fault: block 60000000: it is the chain's first stored block but names predecessor \"59999999\"\n",
        "fault: block 60000000: block signature: the signature does not verify\n"}},
      {"high-s", {"fault: block 60000001: block signature: the signature is not in low-S form\n"}},
      {"block-text",
       {"fault: block 60000001: block signature: the signature does not verify\n",
        "fault: block 60000001, transaction " + kTxn +
            "11: the block's text differs from the transaction's stripped form\n"}},
      {"swapped-signature",
       {"fault: block 60000001, transaction " + kTxn + "10: stripped signature: the signature does not verify\n"}},
      {"payload",
       {"fault: block 60000001, transaction " + kTxn + "11: its full proof does not match its content\n",
        "fault: block 60000001, transaction " + kTxn + "11: stripped signature: the signature does not verify\n"}},
      {"wrong-block-id", {"fault: transaction " + kTxn + "10: it names block \"60000002\", which does not hold it\n"}},
      {"missing-txn",
       {"fault: block 60000001, transaction " + kTxn + "11: no such transaction in the chain's database\n"}},
      // A transaction left half-sealed in block 60000001 and sealed again in 60000002, over
      // the block id the failed pass stored: each block's text verifies with its own proofs,
      // but a transaction in two blocks is a fault.
      {"resealed",
       {"fault: transaction " + kTxn +
        "10: it is in 2 blocks (60000001, 60000002); a transaction is sealed into "
        "one block only\n"}},
      {"resealed-stale-proof",
       {"fault: block 60000002, transaction " + kTxn + "10: its full proof does not match its content\n",
        "fault: block 60000002, transaction " + kTxn +
            "10: the block's text differs from the transaction's stripped form\n",
        "fault: transaction " + kTxn +
            "10: it is in 2 blocks (60000001, 60000002); a transaction is sealed into "
            "one block only\n"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage.empty() ? "intact" : c.damage);
    // The counter rises before use, so the first case gets chain "fixture1" in database
    // "vt_fixture_1".
    const std::string chainId = "fixture" + std::to_string(++n);
    ProgramOptions make;
    make.args = {kMakeChain, store.Uri(), chainId, "vt_fixture_" + std::to_string(n)};
    // The intact case passes no damage argument at all, rather than an empty one.
    if (!c.damage.empty()) make.args.push_back(c.damage);
    make.env = {"PATH=/usr/bin:/bin"};
    make.input = "";
    ProgramRun made = RunProgram("/usr/bin/python3", make);
    ASSERT_EQ(made.exitCode, 0) << made.err;

    ProgramOptions verify;
    verify.args = {"verify", "--chain", chainId};
    verify.env = {"VANTREL_MONGO_URI=" + store.Uri()};
    verify.input = "";
    ProgramRun r = RunProgram(kCli, verify);
    // A transaction that the database lacks is not counted as checked, so this case reports 5
    // instead of 6.
    const size_t txns = c.damage == "missing-txn" ? 5 : 6;
    // The text stops before the fault count, so that intact and damaged chains can share it.
    const std::string summary =
        "chain " + chainId + ": 3 blocks and " + std::to_string(txns) + " transactions checked, ";
    if (c.faults.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(r.out, summary + "0 faults\n");
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // Each expected line may stand anywhere in the output; the order of the faults is not
    // compared.
    for (const auto& f : c.faults) EXPECT_NE(r.out.find(f), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
  }
}

// Blocks are read in pages: a chain longer than a page is walked whole, in order.
TEST(VerifyTest, AChainLongerThanOnePageOfBlocksIsCheckedWhole) {
  DevstoreProcess store;
  ProgramOptions make;
  // The last argument asks the script for the long chain, whose 600 blocks exceed one page.
  make.args = {kMakeChain, store.Uri(), "fixture-long", "vt_fixture_long", "long"};
  make.env = {"PATH=/usr/bin:/bin"};
  make.input = "";
  ProgramRun made = RunProgram("/usr/bin/python3", make);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ProgramOptions verify;
  verify.args = {"verify", "--chain", "fixture-long"};
  verify.env = {"VANTREL_MONGO_URI=" + store.Uri()};
  verify.input = "";
  ProgramRun r = RunProgram(kCli, verify);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // A page boundary that dropped or repeated a block would break a link or count.
  EXPECT_EQ(r.out, "chain fixture-long: 600 blocks and 1200 transactions checked, 0 faults\n");
}

TEST(VerifyTest, UnknownChain) {
  DevstoreProcess store;
  ProgramOptions verify;
  // The store's address comes from the flag here, while the other tests use the environment
  // variable, so both ways are exercised.
  verify.args = {"verify", "--chain", "nope", "--mongo-uri", store.Uri()};
  verify.input = "";
  ProgramRun r = RunProgram(kCli, verify);
  // Code 2 keeps a check that could not run distinct from code 1, which means that faults were
  // found.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "vantrel-cli: no chain \"nope\" in the system database\n");
}

}  // namespace
}  // namespace vantrel::testing
