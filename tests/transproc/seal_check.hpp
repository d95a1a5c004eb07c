/*
 * Builds one JSON document from the private key, blocks and transactions, writes it to a temp file
 * and runs a Python script on it as a child process. Every string value passes through JsonText,
 * so quotes and control characters in payloads can't break the document. The caller gets back the
 * script's exit code and its combined output, which can go straight into a test's failure message.
 */
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/records.hpp"

// Hands sealed blocks and transactions to verify_seal.py, which checks every hash and
// signature with Python's hashlib and python3-ecdsa.
namespace vantrel::transproctest {

inline std::string JsonText(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char matters for the 0x20 test: where char is signed, UTF-8 bytes from
  // 0x80 up would be negative and be escaped as control characters. Here they pass through
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

struct SealCheck {
  // Stays -1 when the pipe can't be opened, so a check that never ran can't look like exit code 0.
  int exitCode = -1;
  std::string output;
};

// `signedBlockIds[i]` is the block id transaction i was signed over (empty for a
// transaction sealed in one pass).
inline SealCheck VerifySeal(const std::string& privateKey, const std::vector<models::Lvl1Block>& blocks,
                            const std::vector<models::Transaction>& txns,
                            const std::vector<std::string>& signedBlockIds = {}) {
  std::string json = "{\"privateKey\":" + JsonText(privateKey) + ",\"blocks\":[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (i > 0) json += ",";
    json += "{\"vtId\":" + JsonText(b.Header.VtId) + ",\"blockId\":" + JsonText(b.Header.BlockId) +
            ",\"timestamp\":" + JsonText(b.Header.Timestamp) + ",\"prevId\":" + JsonText(b.Header.PrevId) +
            ",\"prevProof\":" + JsonText(b.Header.PrevProof) + ",\"nonce\":" + JsonText(b.Proof.Nonce) +
            ",\"proof\":" + JsonText(b.Proof.Proof) + ",\"transactions\":[";
    // value_or returns a temporary; binding it to a const reference keeps it alive for the loop
    // below. A block without a transaction list yields an empty array.
    const auto& texts = b.Transactions.value_or(std::vector<std::string>{});
    for (size_t t = 0; t < texts.size(); ++t) json += (t > 0 ? "," : "") + JsonText(texts[t]);
    json += "]}";
  }
  json += "],\"transactions\":[";
  for (size_t i = 0; i < txns.size(); ++i) {
    const auto& t = txns[i];
    // A list shorter than txns is allowed: the remaining transactions get an empty id.
    const std::string signedOver = i < signedBlockIds.size() ? signedBlockIds[i] : "";
    json += std::string(i > 0 ? "," : "") + "{\"txnId\":" + JsonText(t.Header.TxnId) +
            ",\"txnType\":" + JsonText(t.Header.TxnType) + ",\"vtId\":" + JsonText(t.Header.VtId) +
            ",\"blockId\":" + JsonText(signedOver) + ",\"tag\":" + JsonText(t.Header.Tag) +
            ",\"invoker\":" + JsonText(t.Header.Invoker) + ",\"timestamp\":" + JsonText(t.Header.Timestamp) +
            ",\"payload\":" + JsonText(t.Payload) + ",\"full\":" + JsonText(t.Proof.Full) +
            ",\"stripped\":" + JsonText(t.Proof.Stripped) + "}";
  }
  json += "]}";

  // Together with the process id, the counter gives parallel threads and test processes separate
  // file names.
  static std::atomic<int> files{0};
  const auto path = std::filesystem::temp_directory_path() /
                    ("vantrel-seal-" + std::to_string(::getpid()) + "-" + std::to_string(++files) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(path) << json;
  const std::string cmd =
      "/usr/bin/python3 " VANTREL_SOURCE_DIR "/tests/transproc/verify_seal.py " + path.string() + " 2>&1";
  SealCheck result;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) result.output += buf;
    const int status = ::pclose(pipe);
    // A script killed by a signal has no exit status and also reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::filesystem::remove(path);
  return result;
}

}  // namespace vantrel::transproctest
