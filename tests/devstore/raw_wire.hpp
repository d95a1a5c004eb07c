#pragma once

// A bare TCP client that speaks the MongoDB wire format byte by byte, for what drivers
// never send: checksums, moreToCome, broken and oversized messages.
#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel::devstore::testing {

inline void PutInt32(std::string& out, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::int32_t GetInt32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(in.at(at + static_cast<std::size_t>(i)));
  return static_cast<std::int32_t>(v);
}

inline std::string BsonBytes(const bson_t* doc) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
}

// header + payload, with messageLength filled in.
inline std::string Message(std::int32_t requestId, std::int32_t opCode, const std::string& payload) {
  std::string out;
  PutInt32(out, static_cast<std::int32_t>(16 + payload.size()));
  PutInt32(out, requestId);
  PutInt32(out, 0);
  PutInt32(out, opCode);
  return out + payload;
}

// OP_MSG payload: flagBits, a kind-0 body, optional kind-1 section.
inline std::string OpMsgPayload(std::uint32_t flags, const bson_t* body, const std::string& sequenceId = "",
                                const std::string& sequenceDocs = "") {
  std::string out;
  PutInt32(out, static_cast<std::int32_t>(flags));
  out.push_back('\0');
  out += BsonBytes(body);
  if (!sequenceId.empty()) {
    out.push_back('\1');
    PutInt32(out, static_cast<std::int32_t>(4 + sequenceId.size() + 1 + sequenceDocs.size()));
    out += sequenceId;
    out.push_back('\0');
    out += sequenceDocs;
  }
  return out;
}

class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect to the dev store");
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when the peer closed the connection while we wrote.
  bool Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One whole reply message, or nullopt when the server closed the connection or sent
  // nothing within `timeoutMs`.
  std::optional<std::string> Receive(int timeoutMs = 5000) {
    std::string header;
    if (!ReadExactly(16, timeoutMs, &header)) return std::nullopt;
    std::string rest;
    if (!ReadExactly(static_cast<std::size_t>(GetInt32(header, 0)) - 16, timeoutMs, &rest)) return std::nullopt;
    return header + rest;
  }

  // True when the server closed the connection (EOF or reset) within `timeoutMs`.
  bool ClosedByPeer(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  bool ReadExactly(std::size_t size, int timeoutMs, std::string* out) {
    out->resize(size);
    std::size_t done = 0;
    while (done < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      const ssize_t n = ::recv(fd_, out->data() + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

// The body document of an OP_MSG reply as relaxed JSON.
inline std::string OpMsgBodyJson(const std::string& message) {
  const std::string doc = message.substr(16 + 4 + 1);
  bson_t view;
  if (!bson_init_static(&view, reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size())) return "<bad bson>";
  char* json = bson_as_relaxed_extended_json(&view, nullptr);
  std::string out(json);
  bson_free(json);
  return out;
}

}  // namespace vantrel::devstore::testing
