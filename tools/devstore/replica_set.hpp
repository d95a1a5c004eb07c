#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>

namespace vantrel::devstore {

// The one-member replica set that the server is the primary of (--replSet NAME): what its
// hello and isMaster answers add to a standalone server's, so that drivers take the
// replica-set path (server discovery by set name, retryable writes with txnNumber).
class ReplicaSet {
 public:
  // `name` is the set's name; `me` the "host:port" clients reach this server at, the only
  // member of `hosts`.
  ReplicaSet(std::string name, std::string me) : name_(std::move(name)), me_(std::move(me)) {}

  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] const std::string& Me() const { return me_; }

  // Appends setName, setVersion, hosts, primary, me, secondary, electionId and lastWrite,
  // as a writable primary of term 1 reports them. Safe to call concurrently.
  // topologyVersion is left out, as a 4.2 primary leaves it out: with it, libmongoc and
  // pymongo switch to awaitable hellos, and after an error such as NotWritablePrimary
  // libmongoc 1.23's next operation waited 10 s for the monitor's next answer instead of
  // 0.5 s for an immediate check.
  void AppendHelloFields(bson_t* reply) const;

 private:
  std::string name_;
  std::string me_;
};

// The "host:port" a replica-set member bound to `bind` on `port` names itself by: the bound
// address, or "localhost" for a wildcard address (an IPv6 address in brackets).
[[nodiscard]] std::string MemberAddress(const std::string& bind, int port);

}  // namespace vantrel::devstore
