/*
 * Writes the replica set fields of a hello reply for a set whose only member is this server, and
 * forms the address that such a member goes by. The name and address are fixed at construction;
 * the only state that changes is an atomic counter shared by all calls in the process.
 */
#include "tools/devstore/replica_set.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace vantrel::devstore {
namespace {

// Used both in the optimes and as the last byte of the election id, so the two always agree.
constexpr std::int64_t kTerm = 1;

// Every write of a one-member set is majority-committed as soon as it is applied, so the
// last and the majority optime are one: the current second, counted within it.
void AppendOpTime(bson_t* parent, const char* key, std::uint32_t seconds, std::uint32_t increment) {
  // A nested document must be ended before its parent is appended to again.
  bson_t opTime;
  bson_append_document_begin(parent, key, -1, &opTime);
  bson_append_timestamp(&opTime, "ts", 2, seconds, increment);
  bson_append_int64(&opTime, "t", 1, kTerm);
  bson_append_document_end(parent, &opTime);
}

}  // namespace

void ReplicaSet::AppendHelloFields(bson_t* reply) const {
  static std::atomic<std::uint32_t> increment{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const auto seconds = static_cast<std::uint32_t>(millis / 1000);
  // Taken once and used for both optimes below, which keeps them equal within a reply. The counter
  // is not reset when the second changes.
  const std::uint32_t inc = ++increment;

  bson_append_utf8(reply, "setName", 7, name_.data(), static_cast<int>(name_.size()));
  bson_append_int32(reply, "setVersion", 10, 1);
  bson_t hosts;
  bson_append_array_begin(reply, "hosts", 5, &hosts);
  bson_append_utf8(&hosts, "0", 1, me_.data(), static_cast<int>(me_.size()));
  bson_append_array_end(reply, &hosts);
  bson_append_utf8(reply, "primary", 7, me_.data(), static_cast<int>(me_.size()));
  bson_append_utf8(reply, "me", 2, me_.data(), static_cast<int>(me_.size()));
  bson_append_bool(reply, "secondary", 9, false);
  // A primary's election id: 0x7fffffff, then the term.
  const std::uint8_t electionBytes[12] = {0x7f, 0xff, 0xff, 0xff, 0, 0,
                                          0,    0,    0,    0,    0, static_cast<std::uint8_t>(kTerm)};
  bson_oid_t electionId;
  bson_oid_init_from_data(&electionId, electionBytes);
  bson_append_oid(reply, "electionId", 10, &electionId);
  bson_t lastWrite;
  bson_append_document_begin(reply, "lastWrite", 9, &lastWrite);
  AppendOpTime(&lastWrite, "opTime", seconds, inc);
  // BSON dates are in milliseconds. The date is rebuilt from whole seconds so that it matches the
  // optime: 1700000000123 ms gives second 1700000000 and date 1700000000000.
  bson_append_date_time(&lastWrite, "lastWriteDate", 13, static_cast<std::int64_t>(seconds) * 1000);
  AppendOpTime(&lastWrite, "majorityOpTime", seconds, inc);
  bson_append_date_time(&lastWrite, "majorityWriteDate", 17, static_cast<std::int64_t>(seconds) * 1000);
  bson_append_document_end(reply, &lastWrite);
}

std::string MemberAddress(const std::string& bind, int port) {
  // A wildcard address is no address a client can connect to, so localhost stands in. "::" has to
  // be caught here, before the colon test below would put it in brackets.
  if (bind == "0.0.0.0" || bind == "::" || bind.empty()) return fmt::format("localhost:{}", port);
  // A colon marks an IPv6 address, whose brackets keep the port apart: "::1" with port 27017
  // becomes "[::1]:27017".
  if (bind.find(':') != std::string::npos) return fmt::format("[{}]:{}", bind, port);
  return fmt::format("{}:{}", bind, port);
}

}  // namespace vantrel::devstore
