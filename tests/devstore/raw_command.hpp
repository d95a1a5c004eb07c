#pragma once

// One command on a bare connection, written and read back as relaxed JSON: for what a
// driver would add to or check in a command (sessions, transaction numbers, raw replies).
#include <string>

#include "tests/devstore/mongo_client.hpp"
#include "tests/devstore/raw_wire.hpp"

namespace vantrel::devstore::testing {

// Sends `json` as the body of an OP_MSG; returns the reply's body, "<send failed>" or
// "<no reply>" (the server closed the connection or sent nothing within 5 s).
inline std::string RawCommand(RawConnection& connection, const std::string& json) {
  constexpr std::int32_t kOpMsg = 2013;
  static std::int32_t requestId = 1;
  Bson body = Json(json);
  if (!connection.Send(Message(requestId++, kOpMsg, OpMsgPayload(0, body.get())))) return "<send failed>";
  const auto reply = connection.Receive();
  return reply ? OpMsgBodyJson(*reply) : "<no reply>";
}

}  // namespace vantrel::devstore::testing
