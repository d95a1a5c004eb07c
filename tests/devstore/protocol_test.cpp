// The dev store's wire protocol handling, with messages built byte by byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/devstore/mongo_client.hpp"
#include "tests/devstore/raw_wire.hpp"
#include "tests/support/devstore_process.hpp"
#include "tools/devstore/crc32c.hpp"
#include "tools/devstore/document.hpp"

namespace vantrel::devstore::testing {
namespace {

using ::testing::HasSubstr;

constexpr std::int32_t kOpMsg = 2013;
constexpr std::int32_t kOpQuery = 2004;

// `flags` goes into the message's flagBits as it is. With bit 0 set the receiver expects a
// checksum after the body, so such a message has to go through WithChecksum before it is sent.
std::string PingMessage(std::int32_t requestId, std::uint32_t flags = 0) {
  Bson body = Json(R"({"ping": 1, "$db": "admin"})");
  return Message(requestId, kOpMsg, OpMsgPayload(flags, body.get()));
}

// A message whose CRC-32C trailer is right (or deliberately off by one).
std::string WithChecksum(std::string message, bool corrupt) {
  std::uint32_t crc = 0;
  // Kept apart from the message until the end, because the checksum covers everything before the
  // trailer but not the trailer itself.
  std::string trailer;
  // The length field must count the trailer before the checksum is taken.
  const std::int32_t length = GetInt32(message, 0) + 4;
  std::string patched;
  PutInt32(patched, length);
  message.replace(0, 4, patched);
  // Adding one always gives a different checksum, so the corrupt variant differs from a valid
  // message in nothing but its trailer.
  crc = Crc32c(message.data(), message.size()) + (corrupt ? 1 : 0);
  PutInt32(trailer, static_cast<std::int32_t>(crc));
  return message + trailer;
}

// Connects anew through libmongoc, so it shows that the server still accepts connections and not
// just that an old one survives. The reply is destroyed on both outcomes because libmongoc
// initializes it even when the command fails.
bool ServerStillAnswers(const vantrel::testing::DevstoreProcess& server) {
  Mongo mongo(server.Uri());
  bson_t reply;
  bson_error_t error;
  const bool ok = mongo.Command("admin", R"({"ping": 1})", &reply, &error);
  bson_destroy(&reply);
  return ok;
}

// gtest builds a new fixture object for each test, so each has its own server process object and
// the log checked in one test is not another's.
class DevstoreProtocol : public ::testing::Test {
 protected:
  vantrel::testing::DevstoreProcess server_;
};

TEST(DevstoreCrc32c, MatchesTheStandardCheckValue) {
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
  // No input leaves the starting value of 0 unchanged.
  EXPECT_EQ(Crc32c("", 0), 0u);
  // Fed in pieces, the result is the same as whole.
  const std::string text = "The quick brown fox jumps over the lazy dog, twice over the lazy dog";
  const std::uint32_t whole = Crc32c(text.data(), text.size());
  // The third argument is the checksum of the bytes before: the first 13 are summed on their own
  // and their result is passed in with the rest.
  EXPECT_EQ(Crc32c(text.data() + 13, text.size() - 13, Crc32c(text.data(), 13)), whole);
}

TEST(DevstoreCrc32c, TheInstructionAndTheTablesAgree) {
  std::string bytes;
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 7, 138, 13 and
  // so on.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  // Every length up to a few words, from starts that are and are not word-aligned.
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t size = 0; start + size <= 40; ++size) {
      EXPECT_EQ(Crc32c(bytes.data() + start, size), Crc32cByTable(bytes.data() + start, size)) << start << "+" << size;
    }
  }
  // A longer run from a non-zero starting value checks that both versions continue an earlier
  // checksum in the same way, which the loops above do not exercise.
  EXPECT_EQ(Crc32c(bytes.data(), bytes.size(), 0x12345678u), Crc32cByTable(bytes.data(), bytes.size(), 0x12345678u));
  // Ties the table version to the known value as well; agreement alone would also hold if both
  // were wrong in the same way.
  EXPECT_EQ(Crc32cByTable("123456789", 9), 0xE3069283u);
}

TEST_F(DevstoreProtocol, OpMsgReplyAnswersTheRequestId) {
  RawConnection c(server_.Port());
  ASSERT_TRUE(c.Send(PingMessage(4242)));
  const auto reply = c.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetInt32(*reply, 8), 4242);     // responseTo
  EXPECT_EQ(GetInt32(*reply, 12), kOpMsg);  // opCode
  EXPECT_EQ(GetInt32(*reply, 16), 0);       // flagBits
  EXPECT_EQ(OpMsgBodyJson(*reply), R"({ "ok" : 1.0 })");
}

// The older request form carries, after the header, flags, the collection name as a C string, the
// number to skip, the number to return and then the query document. The server must answer it with
// the matching old reply form, not with OP_MSG.
TEST_F(DevstoreProtocol, OpQueryHandshakeGetsOpReply) {
  Bson query = Json(R"({"isMaster": 1, "helloOk": true, "client": {"driver": {"name": "raw"}}})");
  std::string payload;
  PutInt32(payload, 0);
  // The terminator is added explicitly because appending the literal alone would stop before its
  // NUL, and the two integers that follow would then be read from the wrong place.
  payload += std::string("admin.$cmd") + '\0';
  PutInt32(payload, 0);
  PutInt32(payload, -1);
  payload += BsonBytes(query.get());
  RawConnection c(server_.Port());
  ASSERT_TRUE(c.Send(Message(7, kOpQuery, payload)));
  const auto reply = c.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetInt32(*reply, 8), 7);
  EXPECT_EQ(GetInt32(*reply, 12), 1);  // OP_REPLY
  EXPECT_EQ(GetInt32(*reply, 32), 1);  // numberReturned
  // In an OP_REPLY the 16-byte header is followed by 4 bytes of flags, 8 of cursor id, 4 of
  // starting position and 4 of document count, so the first document begins at 36.
  const std::string doc = reply->substr(36);
  bson_t view;
  // The view borrows the bytes of `doc` and does not copy them, so `doc` has to stay alive and
  // unchanged while the view is read.
  ASSERT_TRUE(bson_init_static(&view, reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()));
  const std::string json = Relaxed(&view);
  EXPECT_THAT(json, HasSubstr(R"("helloOk" : true, "ismaster" : true)"));
  EXPECT_THAT(json, HasSubstr(R"("minWireVersion" : 0, "maxWireVersion" : 13)"));
}

TEST_F(DevstoreProtocol, ChecksumIsVerifiedWhenPresent) {
  RawConnection good(server_.Port());
  // Flag bit 0 announces the trailer. Both messages set it, so the server's different treatment of
  // them comes from the checksum value.
  ASSERT_TRUE(good.Send(WithChecksum(PingMessage(1, 1u), false)));
  const auto reply = good.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(OpMsgBodyJson(*reply), R"({ "ok" : 1.0 })");

  RawConnection bad(server_.Port());
  ASSERT_TRUE(bad.Send(WithChecksum(PingMessage(2, 1u), true)));
  EXPECT_TRUE(bad.ClosedByPeer());
  EXPECT_THAT(server_.Log(), HasSubstr("OP_MSG checksum mismatch"));
  EXPECT_TRUE(ServerStillAnswers(server_));
}

// Flag bit 1 tells the server that the sender wants no reply. The ping sent next on the same
// connection makes that visible: if the insert were answered, the first reply received would name
// request 10 instead of 11.
TEST_F(DevstoreProtocol, MoreToComeGetsNoReplyButIsApplied) {
  Bson insert = Json(R"({"insert": "c", "$db": "wire", "ordered": true})");
  Bson doc = Json(R"({"_id": "quiet"})");
  RawConnection c(server_.Port());
  ASSERT_TRUE(c.Send(Message(10, kOpMsg, OpMsgPayload(2u, insert.get(), "documents", BsonBytes(doc.get())))));
  ASSERT_TRUE(c.Send(PingMessage(11)));
  const auto reply = c.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetInt32(*reply, 8), 11);  // the first reply answers the ping
  Mongo mongo(server_.Uri());
  // Read only after the ping has been answered, by which time the insert sent before it must have
  // taken effect.
  EXPECT_EQ(mongo.Find("wire", "c", "{}"), std::vector<std::string>{R"({ "_id" : "quiet" })"});
}

// Each case breaks one rule of the framing or the payload on a connection of its own. The server
// must drop that connection while one opened earlier goes on being served.
TEST_F(DevstoreProtocol, MalformedMessagesCloseOnlyTheirConnection) {
  Bson body = Json(R"({"ping": 1, "$db": "admin"})");
  std::string brokenBson = OpMsgPayload(0, body.get());
  // The payload starts with 4 bytes of flags and 1 section kind byte, so the body begins at 5. Its
  // own length takes 4 more, which puts the first element's type at index 9.
  brokenBson[5 + 4] = 0x7F;  // first element's type byte: not a BSON type
  std::string sectionKind = OpMsgPayload(0, body.get());
  // Index 4 is the section kind, right after the flags; 0 is a body and 1 a document sequence, so
  // 9 is neither.
  sectionKind[4] = 9;
  // Claims 5 bytes but sends 16, a full header's worth, so the server is not left waiting for the
  // header and has to reject the length itself.
  std::string tooShort;
  PutInt32(tooShort, 5);
  tooShort += std::string(12, '\0');
  // Only the header is sent, with a length one above the limit. The server has to close on the
  // length alone; if it waited for the announced body, the connection would stay open.
  std::string tooLong;
  PutInt32(tooLong, 48'000'001);
  PutInt32(tooLong, 1);
  PutInt32(tooLong, 0);
  PutInt32(tooLong, kOpMsg);
  const std::pair<const char*, std::string> cases[] = {
      {"invalid BSON", Message(1, kOpMsg, brokenBson)},
      {"unknown section kind", Message(2, kOpMsg, sectionKind)},
      {"unknown opCode", Message(3, 2002, brokenBson)},
      {"length below the header", tooShort},
      {"length above 48,000,000", tooLong},
      {"unknown required flag bit", PingMessage(4, 1u << 4)},
  };
  // Opened before the first bad message and used after each one, so it lives through all the
  // cases.
  RawConnection bystander(server_.Port());
  for (const auto& [name, bytes] : cases) {
    RawConnection c(server_.Port());
    // The result is not checked here; what counts is whether the server closes the connection.
    c.Send(bytes);
    EXPECT_TRUE(c.ClosedByPeer()) << name;
    // The other connection keeps working.
    ASSERT_TRUE(bystander.Send(PingMessage(99))) << name;
    const auto reply = bystander.Receive();
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(OpMsgBodyJson(*reply), R"({ "ok" : 1.0 })") << name;
  }
  EXPECT_TRUE(ServerStillAnswers(server_));
}

// The document is 29 bytes over the limit: 4 of length, 13 for the _id element, 16,777,227 for the
// data element and 1 terminator make 16,777,245. The message as a whole is still below 48,000,000
// bytes, so the server answers with a write error and does not close the connection.
TEST_F(DevstoreProtocol, DocumentOver16MiBIsWriteError10334) {
  bson_t* big = bson_new();
  bson_append_utf8(big, "_id", 3, "big", 3);
  const std::string filler(16 * 1024 * 1024, 'x');
  bson_append_utf8(big, "data", 4, filler.data(), static_cast<int>(filler.size()));
  Bson insert = Json(R"({"insert": "c", "$db": "wire", "ordered": true})");
  RawConnection c(server_.Port());
  ASSERT_TRUE(c.Send(Message(5, kOpMsg, OpMsgPayload(0, insert.get(), "documents", BsonBytes(big)))));
  bson_destroy(big);
  const auto reply = c.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(OpMsgBodyJson(*reply),
            R"({ "n" : 0, "writeErrors" : [ { "index" : 0, "code" : 10334, "errmsg" : "object to insert too large. )"
            R"(size in bytes: 16777245, max size: 16777216" } ], "ok" : 1.0 })");
}

// {"a": {"a": ... {"a": 1}}}, `levels` documents deep counting itself.
BsonPtr NestedDocument(int levels) {
  // Builds from the inside out. One level is just {"a": 1} and skips the loop; three levels wrap
  // it twice. Appending copies the inner document, so it can be released when `doc` takes over the
  // outer one.
  BsonPtr doc = NewBson();
  bson_append_int32(doc.get(), "a", 1, 1);
  for (int level = 1; level < levels; ++level) {
    BsonPtr outer = NewBson();
    bson_append_document(outer.get(), "a", 1, doc.get());
    doc = std::move(outer);
  }
  return doc;
}

TEST_F(DevstoreProtocol, ADocumentNestedTooDeeplyIsAnsweredWithAnErrorOnTheConnection) {
  constexpr const char* kOverflow =
      R"({ "ok" : 0.0, "errmsg" : "BSONObj exceeds maximum nested object depth: devstore takes documents nested at )"
      R"(most 180 levels deep; the request was not run", "code" : 15, "codeName" : "Overflow" })";
  RawConnection c(server_.Port());
  // In the command's body: a filter 181 levels deep counting the body.
  BsonPtr find = NewBson();
  bson_append_utf8(find.get(), "find", 4, "c", 1);
  // The body is itself a level, so a filter of 180 makes 181, one more than is taken. The
  // temporary lives until the append has copied it.
  bson_append_document(find.get(), "filter", 6, NestedDocument(180).get());
  bson_append_utf8(find.get(), "$db", 3, "wire", 4);
  ASSERT_TRUE(c.Send(Message(21, kOpMsg, OpMsgPayload(0, find.get()))));
  auto reply = c.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetInt32(*reply, 8), 21);
  EXPECT_EQ(OpMsgBodyJson(*reply), kOverflow);
  // In a document sequence: the insert fails as a whole and stores none of its documents.
  Bson insert = Json(R"({"insert": "c", "$db": "wire", "ordered": false})");
  // Here the document counts its levels from itself and not from the command's body, so 180 is
  // still within the limit. The _id goes into the outermost document and adds no level.
  BsonPtr fine = NestedDocument(180);
  BSON_APPEND_UTF8(fine.get(), "_id", "fine");
  BsonPtr deep = NestedDocument(181);
  ASSERT_TRUE(c.Send(
      Message(22, kOpMsg, OpMsgPayload(0, insert.get(), "documents", BsonBytes(fine.get()) + BsonBytes(deep.get())))));
  reply = c.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(GetInt32(*reply, 8), 22);
  EXPECT_EQ(OpMsgBodyJson(*reply), kOverflow);
  // The same connection must still answer, unlike after the malformed messages, which cost the
  // sender its connection.
  ASSERT_TRUE(c.Send(PingMessage(23)));
  reply = c.Receive();
  ASSERT_TRUE(reply) << "the connection was closed";
  EXPECT_EQ(OpMsgBodyJson(*reply), R"({ "ok" : 1.0 })");
  Mongo mongo(server_.Uri());
  EXPECT_TRUE(mongo.Find("wire", "c", "{}").empty());
  // 180 levels are taken.
  ASSERT_TRUE(c.Send(Message(24, kOpMsg, OpMsgPayload(0, insert.get(), "documents", BsonBytes(fine.get())))));
  reply = c.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(OpMsgBodyJson(*reply), R"({ "n" : 1, "ok" : 1.0 })");
}

// Runs one OP_MSG command on `c` and returns the reply body as relaxed JSON.
std::string RunCommand(RawConnection& c, const std::string& json, std::int32_t requestId = 1) {
  Bson body = Json(json);
  // Failures come back as marker text, so a caller's comparison fails and shows what went wrong
  // instead of reading a reply that is not there.
  if (!c.Send(Message(requestId, kOpMsg, OpMsgPayload(0, body.get())))) return "<send failed>";
  const auto reply = c.Receive();
  return reply ? OpMsgBodyJson(*reply) : "<no reply>";
}

// The cursor id in a find or getMore reply.
std::string CursorId(const std::string& replyJson) {
  // The opening quote in the pattern keeps it from matching inside "_id", which occurs earlier in
  // replies whose batch holds documents. The pattern is 7 characters long, so `"id" : 42, "ns"`
  // gives 42. A reply without an id gives an empty string; a finished cursor gives 0.
  const auto at = replyJson.find("\"id\" : ");
  if (at == std::string::npos) return "";
  return replyJson.substr(at + 7, replyJson.find(',', at) - at - 7);
}

// Stores _id 0 to 4 before each test, more than any first batch asked for below, so the cursors
// stay open.
class DevstoreCursors : public DevstoreProtocol {
 protected:
  void SetUp() override {
    Mongo mongo(server_.Uri());
    // Declared after `mongo`, so the collection handle is destroyed before the client it came from
    // goes back to its pool.
    auto c = mongo.Collection("cur", "c");
    bson_error_t error;
    for (int i = 0; i < 5; ++i) {
      Bson doc = Json(R"({"_id": )" + std::to_string(i) + "}");
      ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
    }
  }
};

// The limit counts across batches: of 3 documents the first batch takes 2, so the getMore returns
// 1 although it asks for 2. That reply already carries id 0, and a further getMore finds no
// cursor.
TEST_F(DevstoreCursors, TheServerClosesTheCursorWhenTheLimitIsReached) {
  RawConnection c(server_.Port());
  const std::string first = RunCommand(c, R"({"find": "c", "filter": {}, "limit": 3, "batchSize": 2, "$db": "cur"})");
  EXPECT_THAT(first, HasSubstr(R"("firstBatch" : [ { "_id" : 0 }, { "_id" : 1 } ])"));
  const std::string id = CursorId(first);
  ASSERT_NE(id, "0");
  const std::string next =
      RunCommand(c, R"({"getMore": )" + id + R"(, "collection": "c", "batchSize": 2, "$db": "cur"})");
  EXPECT_EQ(next, R"({ "cursor" : { "nextBatch" : [ { "_id" : 2 } ], "id" : 0, "ns" : "cur.c" }, "ok" : 1.0 })");
  EXPECT_THAT(RunCommand(c, R"({"getMore": )" + id + R"(, "collection": "c", "$db": "cur"})"),
              HasSubstr("\"errmsg\" : \"cursor id " + id + " not found\", \"code\" : 43"));
}

TEST_F(DevstoreCursors, KilledCursorsAreGone) {
  RawConnection c(server_.Port());
  const std::string id = CursorId(RunCommand(c, R"({"find": "c", "batchSize": 1, "$db": "cur"})"));
  ASSERT_NE(id, "0");
  // 77 stands for a cursor that was not opened; it must be listed as not found without keeping the
  // real one in the same command from being killed.
  EXPECT_EQ(RunCommand(c, R"({"killCursors": "c", "cursors": [)" + id + R"(, 77], "$db": "cur"})"),
            R"({ "cursorsKilled" : [ )" + id +
                R"( ], "cursorsNotFound" : [ 77 ], "cursorsAlive" : [  ], "cursorsUnknown" : [  ], "ok" : 1.0 })");
  EXPECT_THAT(RunCommand(c, R"({"getMore": )" + id + R"(, "collection": "c", "$db": "cur"})"),
              HasSubstr("\"code\" : 43"));
}

TEST_F(DevstoreCursors, ACursorEndsWithItsConnection) {
  std::string id;
  {
    RawConnection owner(server_.Port());
    id = CursorId(RunCommand(owner, R"({"find": "c", "batchSize": 1, "$db": "cur"})"));
    ASSERT_NE(id, "0");
    // The cursor is shown to work and to be counted as open first; otherwise its absence later
    // would prove nothing about the connection closing.
    EXPECT_THAT(RunCommand(owner, R"({"getMore": )" + id + R"(, "collection": "c", "batchSize": 1, "$db": "cur"})"),
                HasSubstr(R"("nextBatch" : [ { "_id" : 1 } ])"));
    EXPECT_THAT(RunCommand(owner, R"({"serverStatus": 1, "$db": "admin"})"), HasSubstr(R"("open" : { "total" : 1 })"));
  }
  RawConnection other(server_.Port());
  // The server frees the cursor when it sees the connection close, which may take a moment.
  const std::string none = R"("open" : { "total" : 0 })";
  std::string status;
  // Polls for about 2 seconds at most, 200 tries 10 ms apart, and stops as soon as the count is 0.
  // The last status is checked after the loop, so a timeout fails with the text the server sent.
  for (int attempt = 0; attempt < 200; ++attempt) {
    status = RunCommand(other, R"({"serverStatus": 1, "$db": "admin"})");
    if (status.find(none) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(status, HasSubstr(none));
  const std::string reply = RunCommand(other, R"({"getMore": )" + id + R"(, "collection": "c", "$db": "cur"})");
  EXPECT_THAT(reply, HasSubstr("\"code\" : 43"));
}

}  // namespace
}  // namespace vantrel::devstore::testing
