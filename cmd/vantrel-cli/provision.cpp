/*
 * Creates chains and API keys in MongoDB and shows a chain's settings. The chain document sits in
 * the system database; its MongoUri and InternalId lead to the chain's own database, where API
 * keys are stored, so both creating commands open two connections. Each handler stops at the first
 * failed step and returns its exit code. Shell exports and settings go to stdout, notes and errors
 * to stderr, so that a shell can eval the output.
 */
#include "cmd/vantrel-cli/provision.hpp"

#include <charconv>
#include <iostream>

#include "cmd/vantrel-cli/chain_db.hpp"
#include "cmd/vantrel-cli/codec.hpp"
#include "cmd/vantrel-cli/keys.hpp"

namespace vantrel::cli {

namespace {

// Shared by the commands below so that they look for the system database in the same place by
// default.
Flag systemUriFlag() {
  return {"mongo-uri", "URI", "connection string of the MongoDB server that holds the system database",
          "VANTREL_MONGO_URI", "mongodb://localhost:27017"};
}

// Returns the exit code so that a handler can report and leave in one statement. Database failures
// that pass through here also end with kExitUsage, not kExitFailed.
int fail(const std::string& message) {
  std::cerr << "vantrel-cli: " << message << "\n";
  return kExitUsage;
}

// Inside single quotes a POSIX shell treats every character literally except the quote itself,
// which therefore has to close the string, appear escaped, and open it again: it's becomes
// 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Two digits per byte, high half first, with leading zeros kept: the bytes 10 and 243 give "0af3".
// Eight bytes thus always make 16 digits.
std::string hexOf(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Reads a flag as a decimal integer within min and max, both included. Defaults arrive as text and
// take the same path as typed values.
Result<int64_t> integerFlag(const Invocation& inv, const std::string& name, int64_t min, int64_t max) {
  const std::string text = inv.Get(name);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end pointer must be compared as
  // well: "80x" parses as 80 but leaves the x. Empty text and numbers beyond int64_t set ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return Fail("--" + name + " is \"" + text + "\": give a whole number from " + std::to_string(min) + " to " +
                std::to_string(max));
  }
  return value;
}

// MongoDB database names: non-empty, under 64 bytes, none of / \ . " $ space or NUL.
Status checkDatabaseName(const std::string& name) {
  // The explicit length 8 keeps the NUL in the searched set; without it the string would end
  // before that character and a name holding a NUL would pass.
  if (name.empty() || name.size() > 63 || name.find_first_of(std::string("/\\. \"$\0", 8)) != std::string::npos) {
    return Fail("--internal-id \"" + name +
                "\" cannot name a MongoDB database: use 1 to 63 letters, digits, \"_\" or \"-\"");
  }
  return {};
}

// The id and the secret come from separate random draws, so the id, which is sent openly in each
// signed request, tells nothing about the secret.
AuthKeyDocument newAuthKey(bool root, std::string nickname) {
  return AuthKeyDocument{"vtk_" + Base58Encode(RandomBytes(12)), Base58Encode(RandomBytes(32)), root,
                         std::move(nickname)};
}

// The variable names must match those the chain flags fall back to, such as VANTREL_CHAIN_ID in
// "key create", so that later commands pick the values up. Values are quoted because a chain id or
// key may reach eval.
void printCredentials(const std::string& chainId, const AuthKeyDocument& key) {
  std::cout << "export VANTREL_CHAIN_ID=" << shellQuoted(chainId) << "\n"
            << "export VANTREL_KEY_ID=" << shellQuoted(key.KeyId) << "\n"
            << "export VANTREL_KEY=" << shellQuoted(key.Key) << "\n";
  std::cout.flush();
}

// Builds the document from flags alone, without touching a database. The key pair is still unset
// on return; createChain fills it in.
Result<ChainDocument> chainFromFlags(const Invocation& inv) {
  ChainDocument c;
  c.PublicId = inv.Get("id").empty() ? Base58Encode(RandomBytes(32)) : inv.Get("id");
  // substr takes at most 8 characters, so a shorter --id such as "demo" gives the name
  // "chain-demo" without an error.
  c.Name = inv.Get("name").empty() ? "chain-" + c.PublicId.substr(0, 8) : inv.Get("name");
  c.InternalId = inv.Get("internal-id").empty() ? "vt_" + hexOf(RandomBytes(8)) : inv.Get("internal-id");
  // Generated names go through the check too; "vt_" and 16 hex digits make 19 bytes, well inside
  // the limit.
  if (auto ok = checkDatabaseName(c.InternalId); !ok) return Fail(ok.error());
  auto level = integerFlag(inv, "level", 1, 5);
  auto redisPort = integerFlag(inv, "redis-port", 1, 65535);
  auto redisDb = integerFlag(inv, "redis-db", 0, 1 << 20);
  auto maxPayload = integerFlag(inv, "max-payload-size", 0, INT64_MAX);
  // All four results are tested before any is dereferenced below. With several bad flags, the
  // first in this order is the one reported.
  for (const auto* r : {&level, &redisPort, &redisDb, &maxPayload}) {
    if (!*r) return Fail(r->error());
  }
  // The cast cannot lose anything, since integerFlag has already limited the level to 1 through 5.
  c.Level = static_cast<int32_t>(*level);
  c.Url = inv.Get("chain-url");
  c.HashAlgo = "blake2b";
  c.Scheme = "trust";
  c.Version = "1";
  c.EncryptionAlgo = "secp256k1";
  c.MaxPayloadSize = *maxPayload;
  c.RepoType = "mongodb";
  // The resolved string is stored, not left empty, because createKey and the verifier connect with
  // MongoUri straight from the chain document.
  c.MongoUri = inv.Get("chain-mongo-uri").empty() ? inv.Get("mongo-uri") : inv.Get("chain-mongo-uri");
  c.RedisHost = inv.Get("redis-host");
  c.RedisPort = *redisPort;
  c.RedisUser = inv.Get("redis-user");
  c.RedisPass = inv.Get("redis-pass");
  c.RedisDbIdx = *redisDb;
  return c;
}

// Runs every check that needs no write first, then creates indexes, the chain document and the
// root key in that order. A failure before InsertChain leaves no chain document behind, so the
// same command can be run again.
int createChain(const Invocation& inv) {
  auto chain = chainFromFlags(inv);
  if (!chain) return fail(chain.error().Message());
  auto system = MongoServer::Connect(inv.Get("mongo-uri"));
  if (!system) return fail(system.error().Message());

  // Two levels are tested here: the outer result says whether the query worked, the inner value
  // whether a chain was found.
  auto existing = system->FindChain(chain->PublicId);
  if (!existing) return fail(existing.error().Message());
  if (*existing) return fail("chain \"" + chain->PublicId + "\" already exists; choose another --id");
  auto nameTaken = system->ChainNameTaken(chain->Name);
  if (!nameTaken) return fail(nameTaken.error().Message());
  if (*nameTaken) return fail("a chain named \"" + chain->Name + "\" already exists; choose another --name");

  auto keys = GenerateChainKeyPair();
  if (!keys) return fail(keys.error().Message());
  chain->PrivateKey = keys->PrivateKeyBase58;
  chain->PublicKey = keys->PublicKeyBase58;

  // The chain's database may be on another server than the system database, hence the second
  // connection, opened before anything is written.
  auto chainServer = MongoServer::Connect(chain->MongoUri);
  if (!chainServer) return fail(chainServer.error().Message());
  if (auto s = chainServer->CreateChainIndexes(chain->InternalId); !s) return fail(s.error().Message());
  if (auto s = system->EnsureChainIndexes(); !s) return fail(s.error().Message());
  if (auto s = system->InsertChain(*chain); !s) return fail(s.error().Message());

  AuthKeyDocument key = newAuthKey(true, "root");
  // The chain document is already stored at this point, so repeating "chain create" with the same
  // id would be refused. The message points to "key create" instead, which adds an ordinary key,
  // not a root one.
  if (auto s = chainServer->InsertAuthKey(chain->InternalId, key); !s) {
    return fail(s.error().Message() + "; the chain exists now: add a key with \"vantrel-cli key create --chain " +
                chain->PublicId + "\"");
  }
  std::cerr << "created chain \"" << chain->Name << "\" (database " << chain->InternalId
            << "); the key's secret is shown only now:\n";
  printCredentials(chain->PublicId, key);
  return kExitOk;
}

// Adds a non-root key. The key is written to the server and database named by the chain document;
// --mongo-uri only serves to find that document.
int createKey(const Invocation& inv) {
  const std::string chainId = inv.Get("chain");
  if (chainId.empty()) return fail("no chain id: pass --chain or set VANTREL_CHAIN_ID");
  auto system = MongoServer::Connect(inv.Get("mongo-uri"));
  if (!system) return fail(system.error().Message());
  auto chain = system->FindChain(chainId);
  if (!chain) return fail(chain.error().Message());
  if (!*chain)
    return fail("no chain \"" + chainId + "\" in the system database; create it with \"vantrel-cli chain create\"");
  auto chainServer = MongoServer::Connect((*chain)->MongoUri);
  if (!chainServer) return fail(chainServer.error().Message());
  AuthKeyDocument key = newAuthKey(false, inv.Get("nickname"));
  if (auto s = chainServer->InsertAuthKey((*chain)->InternalId, key); !s) return fail(s.error().Message());
  std::cerr << "created an API key for chain \"" << chainId << "\"; its secret is shown only now:\n";
  printCredentials(chainId, key);
  return kExitOk;
}

// Prints the chain's public settings; never its private key, Redis password or
// connection string (which may hold a password).
int showChain(const Invocation& inv) {
  auto system = MongoServer::Connect(inv.Get("mongo-uri"));
  if (!system) return fail(system.error().Message());
  // The argument is read without a bounds check, so the "chain show" entry in ProvisionCommands
  // must keep requiring one.
  auto chain = system->FindChain(inv.Args()[0]);
  if (!chain) return fail(chain.error().Message());
  // An unknown chain is an answer rather than a usage error, so this branch bypasses fail() and
  // returns kExitFailed.
  if (!*chain) {
    std::cerr << "vantrel-cli: no chain \"" << inv.Args()[0] << "\" in the system database\n";
    return kExitFailed;
  }
  const ChainDocument& c = **chain;
  std::cout << "id: " << c.PublicId << "\nname: " << c.Name << "\ninternal id: " << c.InternalId
            << "\nlevel: " << c.Level << "\npublic key: " << c.PublicKey << "\nredis: " << c.RedisHost << ":"
            << c.RedisPort << "\n";
  return kExitOk;
}

}  // namespace

// An empty default tells chainFromFlags to derive the value, as for the id, name and internal id.
// The defaults of numeric flags are parsed by integerFlag, so they must stay inside its ranges.
std::vector<Command> ProvisionCommands() {
  std::vector<Command> cmds;
  cmds.push_back({{"chain", "create"},
                  "",
                  "create a chain: key pair, chain document, indexes and a first API key",
                  "Writes the chain document into vt_system.chains, creates the lookup indexes of the chain's\n"
                  "database and a root API key, and prints the chain id, key id and secret as shell exports\n"
                  "(eval \"$(vantrel-cli chain create)\"). The secret is printed once and stored nowhere else.\n"
                  "Refuses a chain id or name that already exists.",
                  {systemUriFlag(),
                   {"id", "CHAIN_ID", "the chain's public id (default: random, Base58)", "", ""},
                   {"name", "NAME", "the chain's name (default: chain- and the id's first 8 characters)", "", ""},
                   {"internal-id", "NAME", "the chain's database name (default: vt_ and 16 random hex digits)", "", ""},
                   {"level", "1-5", "the chain's level", "", "1"},
                   {"chain-mongo-uri", "URI",
                    "connection string of the server for the chain's database (default: --mongo-uri)", "", ""},
                   {"redis-host", "HOST", "the chain's Redis host", "", "localhost"},
                   {"redis-port", "PORT", "the chain's Redis port", "", "6379"},
                   {"redis-user", "USER", "the chain's Redis user", "", ""},
                   {"redis-pass", "PASSWORD", "the chain's Redis password", "VANTREL_REDIS_PASS", ""},
                   {"redis-db", "INDEX", "the chain's Redis database index", "", "0"},
                   {"max-payload-size", "BYTES", "largest accepted payload; 0 for no limit", "", "0"},
                   {"chain-url", "URL", "the url the status endpoint reports", "", ""}},
                  0,
                  0,
                  createChain});
  cmds.push_back({{"chain", "show"},
                  "CHAIN_ID",
                  "show a chain's public settings",
                  "Exits 1 when the system database holds no chain with this id.",
                  {systemUriFlag()},
                  1,
                  1,
                  showChain});
  cmds.push_back({{"key", "create"},
                  "",
                  "create another API key for an existing chain",
                  "Prints the key id and secret as shell exports; the secret is shown only now.",
                  {systemUriFlag(),
                   {"chain", "CHAIN_ID", "the chain's public id", "VANTREL_CHAIN_ID", ""},
                   {"nickname", "NAME", "a label for the key", "", ""}},
                  0,
                  0,
                  createKey});
  return cmds;
}

}  // namespace vantrel::cli
