/*
 * Checks a chain's stored blocks and transactions by recomputing their hashes and testing the
 * stored proofs against them. runVerify loads the chain document and hands it to a Verifier, which
 * walks the blocks, compares each with the one before, and looks up the transaction behind each
 * sealed text. What it learns about transactions gathers in sealedIn_ and is judged only after the
 * walk, when all blocks holding a transaction are known. Faults are printed and counted while the
 * run goes on; a failed database read ends it.
 */
#include "cmd/vantrel-cli/verify.hpp"

#include <rapidjson/document.h>
#include <sodium.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>

#include "cmd/vantrel-cli/codec.hpp"
#include "cmd/vantrel-cli/keys.hpp"

namespace vantrel::cli {

namespace {

// A running BLAKE2b hash without a key. Added pieces are hashed back to back with no separator, so
// the order of the Add calls and their exact bytes decide the result. Digest finalizes the state,
// after which the object must not be used again.
class Blake2b {
 public:
  // The output length is part of BLAKE2b's parameters, so the 32 here must match the size of the
  // array that Digest fills.
  Blake2b() { crypto_generichash_init(&state_, nullptr, 0, 32); }
  Blake2b& Add(std::string_view text) {
    crypto_generichash_update(&state_, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return *this;
  }
  Blake2b& Add(const uint8_t* data, size_t size) {
    crypto_generichash_update(&state_, data, size);
    return *this;
  }
  std::array<uint8_t, 32> Digest() {
    std::array<uint8_t, 32> out{};
    crypto_generichash_final(&state_, out.data(), out.size());
    return out;
  }

 private:
  crypto_generichash_state state_{};
};

// Accepts decimal digits only, without sign or spaces. The largest 64-bit value has 20 digits, so
// longer text is turned away at once.
std::optional<uint64_t> parseNonce(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 a digit of 5 passes
    // and gives exactly UINT64_MAX, while a digit of 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// What a block's stripped text says of its transaction: its id, the block id it was
// signed over (empty for a new transaction; chains sealed by older nodes may hold a
// transaction signed again over the block id of a pass that failed) and its proofs.
struct SealedText {
  std::string TxnId;
  std::string SignedOverBlockId;
  std::string ProofFull;
  std::string ProofStripped;
};

// Yields nothing for a missing member as well as for one of another type. The length is passed
// along so that a string with an embedded NUL is not cut short.
std::optional<std::string> stringMember(const rapidjson::Value& object, const char* name) {
  auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString()) return std::nullopt;
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// All four strings must be present, though they may be empty: a new transaction carries an empty
// block_id, but text without that member is rejected.
std::optional<SealedText> parseSealedText(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  auto header = doc.FindMember("header");
  auto proof = doc.FindMember("proof");
  if (header == doc.MemberEnd() || !header->value.IsObject()) return std::nullopt;
  if (proof == doc.MemberEnd() || !proof->value.IsObject()) return std::nullopt;
  auto id = stringMember(header->value, "txn_id");
  auto blockId = stringMember(header->value, "block_id");
  auto full = stringMember(proof->value, "full");
  auto stripped = stringMember(proof->value, "stripped");
  if (!id || !blockId || !full || !stripped) return std::nullopt;
  return SealedText{*id, *blockId, *full, *stripped};
}

// Collects faults and progress of one verification run.
class Verifier {
 public:
  // Holds the server by reference, so the connection must outlive the verifier; the chain document
  // is its own copy.
  Verifier(MongoServer& server, ChainDocument chain) : server_(server), chain_(std::move(chain)) {}

  Status Run() {
    checkChainKeys();
    // The callback returns false once fatal_ is set, to ask for the walk to stop. fatal_ is then
    // tested apart from the walk's own status, as it records a failed transaction lookup rather
    // than a failed block read.
    auto walked = server_.ForEachBlock(chain_.InternalId, [this](const BlockDocument& b) {
      checkBlock(b);
      return fatal_.empty();
    });
    if (!walked) return walked;
    if (!fatal_.empty()) return Fail(fatal_);
    // Runs last because only a complete walk shows whether a transaction is in several blocks, or
    // whether the block it names holds it.
    checkTransactionBlockIds();
    return {};
  }

  [[nodiscard]] size_t Faults() const { return faults_; }
  [[nodiscard]] size_t Blocks() const { return blocks_; }
  // Counts distinct transactions that were found in the database. Unreadable texts and missing
  // transactions appear as faults but not here.
  [[nodiscard]] size_t Transactions() const { return sealedIn_.size(); }
  [[nodiscard]] size_t BeingSealed() const { return beingSealed_; }

 private:
  void fault(const std::string& where, const std::string& what) {
    ++faults_;
    std::cout << "fault: " << where << ": " << what << "\n";
  }

  void checkChainKeys() {
    auto derived = PublicKeyOf(chain_.PrivateKey);
    if (!derived) {
      // Without a usable private key there is nothing to compare the public key with, so just this
      // fault is reported.
      fault("chain " + chain_.PublicId, "its private key is unusable: " + derived.error().Message());
    } else if (CompressedPublicKey(chain_.PublicKey) != *derived) {
      fault("chain " + chain_.PublicId, "its public key does not belong to its private key");
    }
  }

  // Each check reports for itself and the next still runs, so one block can yield several faults.
  void checkBlock(const BlockDocument& b) {
    ++blocks_;
    const std::string where = "block " + (b.BlockId.empty() ? std::string("(no blockId)") : b.BlockId);
    // The _id is compared as decimal text, so 12 matches "12" but not "012"; a block without an
    // _id is a fault as well.
    if (!b.Id || std::to_string(*b.Id) != b.BlockId) fault(where, "its _id does not equal its header's blockId");
    if (b.VtId != chain_.PublicId) fault(where, "its header names chain \"" + b.VtId + "\"");
    checkLink(b, where);
    // No hash means the nonce could not be parsed, and the signature is then left unchecked
    // because there is no digest to check it over.
    auto hash = BlockHash(b);
    if (!hash) {
      fault(where, "its nonce \"" + b.Nonce + "\" is not an unsigned 64-bit number");
    } else if (auto why = CheckSignature(chain_.PublicKey, *hash, b.Proof)) {
      fault(where, "block signature: " + *why);
    }
    for (size_t i = 0; i < b.Transactions.size(); ++i) checkSealedText(b, where, i);
    // Set even when this block had faults, so the next block is compared with its actual stored
    // neighbour. It is a copy because b is only borrowed from the walk.
    previous_ = b;
    reportProgress();
  }

  // Compares with the block visited just before, so it relies on the walk delivering blocks in
  // chain order. If block 5 is gone, block 6 names "5" while previous_ holds "4", and the fault
  // appears at block 6.
  void checkLink(const BlockDocument& b, const std::string& where) {
    if (!previous_) {
      if (!b.PrevId.empty() || !b.PrevProof.empty()) {
        fault(where, "it is the chain's first stored block but names predecessor \"" + b.PrevId + "\"");
      }
      return;
    }
    if (b.PrevId != previous_->BlockId) {
      fault(where, "prevId \"" + b.PrevId + "\" is not the previous block \"" + previous_->BlockId + "\"");
    }
    if (b.PrevProof != previous_->Proof) fault(where, "prevProof is not the previous block's proof");
  }

  // A text is checked against the transaction's content with the block id it was signed
  // over, which the text itself carries.
  void checkSealedText(const BlockDocument& b, const std::string& where, size_t index) {
    const std::string& text = b.Transactions[index];
    auto sealed = parseSealedText(text);
    if (!sealed) {
      fault(where + ", transaction #" + std::to_string(index + 1), "its text is not a transaction's JSON");
      return;
    }
    const std::string at = where + ", transaction " + sealed->TxnId;
    auto found = server_.FindTransaction(chain_.InternalId, sealed->TxnId);
    if (!found) {
      // A failed lookup says nothing about the chain's data, so it is kept as the reason to stop
      // instead of being counted as a fault.
      fatal_ = found.error().Message();
      return;
    }
    if (!*found) {
      fault(at, "no such transaction in the chain's database");
      return;
    }
    const TransactionDocument& t = **found;
    sealedIn_[sealed->TxnId].blocks.insert(b.BlockId);
    // Overwritten at each sighting, so the block id from the latest read is the one
    // checkTransactionBlockIds judges.
    sealedIn_[sealed->TxnId].named = t.BlockId;
    // The block the transaction names holds its last sealing: the proofs it stores must be
    // the ones of that text. An earlier block keeps the text, and proofs, of an earlier
    // sealing; a block whose transactions do not name it yet is being sealed right now.
    const bool lastSealing = t.BlockId == b.BlockId;
    const std::string& proofFull = lastSealing ? t.ProofFull : sealed->ProofFull;
    const std::string& proofStripped = lastSealing ? t.ProofStripped : sealed->ProofStripped;
    // The id from the text is used instead of t.BlockId, which is set to the block's id after a
    // new transaction was signed over an empty one.
    TransactionHashes h = HashesAtSigning(t, sealed->SignedOverBlockId);
    // The full proof is the Base64 of a plain hash, so equality is enough here; the stripped proof
    // below is a signature and needs the public key.
    if (Base64Encode(h.full.data(), h.full.size()) != proofFull) {
      fault(at, "its full proof does not match its content");
    }
    if (auto why = CheckSignature(chain_.PublicKey, h.stripped, proofStripped)) {
      fault(at, "stripped signature: " + *why);
    }
    StrippedFields f{
        sealed->SignedOverBlockId, t.Invoker, t.Tag, t.Timestamp, t.TxnId, t.TxnType, t.VtId, proofFull, proofStripped};
    // Rebuilds the text from the database fields and compares it byte for byte. For the last
    // sealing the proofs come from the transaction, so a text carrying other proofs differs here
    // too.
    if (StrippedTransactionText(f) != text) fault(at, "the block's text differs from the transaction's stripped form");
  }

  // A transaction is in one block, and names it. One whose block id is still empty is
  // being sealed right now (or waits for the node's next start to complete a pass that
  // was cut off): no fault.
  void checkTransactionBlockIds() {
    for (const auto& [txnId, seal] : sealedIn_) {
      if (seal.blocks.size() > 1) {
        std::string blocks;
        for (const auto& id : seal.blocks) blocks += (blocks.empty() ? "" : ", ") + id;
        fault("transaction " + txnId, "it is in " + std::to_string(seal.blocks.size()) + " blocks (" + blocks +
                                          "); a transaction is sealed into one block only");
      }
      if (seal.named.empty()) {
        ++beingSealed_;
      } else if (seal.blocks.count(seal.named) == 0) {
        fault("transaction " + txnId, "it names block \"" + seal.named + "\", which does not hold it");
      }
    }
  }

  // Writes at most one line every two seconds, to stderr, so that stdout carries only faults and
  // the summary. lastProgress_ starts at construction, which keeps a short run silent.
  void reportProgress() {
    auto now = std::chrono::steady_clock::now();
    if (now - lastProgress_ < std::chrono::seconds(2)) return;
    lastProgress_ = now;
    std::cerr << "checked " << blocks_ << " blocks and " << sealedIn_.size() << " transactions so far\n";
  }

  // What the walk saw of one transaction: the ids of the blocks that hold it, and the block id its
  // own document gives, empty while it is still being sealed.
  struct Seal {
    std::set<std::string> blocks;
    std::string named;
  };

  MongoServer& server_;
  ChainDocument chain_;
  std::optional<BlockDocument> previous_;
  std::map<std::string, Seal> sealedIn_;
  size_t faults_ = 0;
  size_t beingSealed_ = 0;
  size_t blocks_ = 0;
  std::string fatal_;
  std::chrono::steady_clock::time_point lastProgress_ = std::chrono::steady_clock::now();
};

int fail(const std::string& message) {
  std::cerr << "vantrel-cli: " << message << "\n";
  return kExitUsage;
}

// The exit code tells two outcomes apart: kExitUsage when the check could not be carried out,
// kExitFailed when it ran to the end and found faults.
int runVerify(const Invocation& inv) {
  const std::string chainId = inv.Get("chain");
  if (chainId.empty()) return fail("no chain id: pass --chain or set VANTREL_CHAIN_ID");
  auto system = MongoServer::Connect(inv.Get("mongo-uri"));
  if (!system) return fail(system.error().Message());
  auto chain = system->FindChain(chainId);
  if (!chain) return fail(chain.error().Message());
  if (!*chain) return fail("no chain \"" + chainId + "\" in the system database");
  auto chainServer = MongoServer::Connect((*chain)->MongoUri);
  if (!chainServer) return fail(chainServer.error().Message());
  Verifier verifier(*chainServer, **chain);
  // Faults printed before the stop remain on stdout, but no summary follows, since its counts
  // would cover just part of the chain.
  if (auto s = verifier.Run(); !s) return fail("verification stopped: " + s.error().Message());
  std::cout << "chain " << chainId << ": " << verifier.Blocks() << " blocks and " << verifier.Transactions()
            << " transactions checked, " << verifier.Faults() << (verifier.Faults() == 1 ? " fault" : " faults")
            << "\n";
  if (verifier.BeingSealed() > 0) {
    std::cerr << verifier.BeingSealed() << " of them are in a stored block but their own block id is not set yet "
              << "(a pass under way, or one cut off that the node completes when it starts)\n";
  }
  return verifier.Faults() == 0 ? kExitOk : kExitFailed;
}

}  // namespace

std::optional<std::array<uint8_t, 32>> BlockHash(const BlockDocument& block) {
  Blake2b h;
  h.Add(block.VtId).Add(block.BlockId).Add(block.Timestamp).Add(block.PrevProof).Add(block.PrevId);
  for (const auto& text : block.Transactions) h.Add(text);
  // An empty nonce adds nothing to the hash, while "0" adds eight zero bytes, so the two give
  // different hashes.
  if (!block.Nonce.empty()) {
    auto nonce = parseNonce(block.Nonce);
    if (!nonce) return std::nullopt;
    uint8_t be8[8];
    // Most significant byte first, whatever the machine's byte order: 258 becomes six zero bytes,
    // then 1 and 2.
    for (int i = 0; i < 8; ++i) be8[i] = static_cast<uint8_t>(*nonce >> (56 - 8 * i));
    h.Add(be8, sizeof be8);
  }
  return h.Digest();
}

TransactionHashes HashesAtSigning(const TransactionDocument& t, std::string_view signedOverBlockId) {
  // Both hashes begin with the header fields; the full one ends with the payload, the
  // stripped one with the full hash in its place.
  auto headerHash = [&] {
    Blake2b h;
    h.Add(t.TxnId).Add(t.TxnType).Add(t.VtId).Add(signedOverBlockId).Add(t.Tag).Add(t.Invoker).Add(t.Timestamp);
    return h;
  };
  TransactionHashes out{};
  // The full hash must be finished first because the stripped one takes it in as raw bytes, not
  // Base64. Each call of headerHash starts a fresh state, as a finalized one cannot be continued.
  out.full = headerHash().Add(t.Payload).Digest();
  out.stripped = headerHash().Add(out.full.data(), out.full.size()).Digest();
  return out;
}

std::vector<Command> VerifyCommands() {
  return {{{"verify"},
           "",
           "check a chain's stored blocks and transactions",
           "Reads the chain straight from MongoDB and checks, with the chain's public key: every block's\n"
           "signature over its hash, every block's link to its predecessor (prevId, prevProof), and for\n"
           "every sealed transaction its full proof, its stripped signature, that the block's text\n"
           "equals its stripped form and that no other block holds it. Prints each fault with its block and "
           "transaction and a summary;\n"
           "exits 1 when it finds a fault.",
           {{"mongo-uri", "URI", "connection string of the MongoDB server that holds the system database",
             "VANTREL_MONGO_URI", "mongodb://localhost:27017"},
            {"chain", "CHAIN_ID", "the chain's public id", "VANTREL_CHAIN_ID", ""}},
           0,
           0,
           runVerify}};
}

}  // namespace vantrel::cli
