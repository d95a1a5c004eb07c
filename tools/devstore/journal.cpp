/*
 * Frames BSON documents as length and checksum records, reads them back after a restart, and
 * appends them to a file in groups. Records move from the pending buffer to the writing buffer to
 * the file, while three end positions tell how far they were queued, written and flushed; a caller
 * keeps the position Append returns and passes it to Write or WriteSoon. Locks nest in one order:
 * sync, then write, then queue. Replacing a whole file is a separate path that needs no journal
 * object.
 */
#include "tools/devstore/journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/devstore/crc32c.hpp"
#include "tools/devstore/locking.hpp"

namespace vantrel::devstore {
namespace {

constexpr std::size_t kRecordHeader = 8;
// No payload is larger than a maximal document plus its record fields.
constexpr std::uint32_t kMaxPayload = 64u * 1024 * 1024;
// A batch buffer that grew past this (a large document) is given back after its write.
constexpr std::size_t kKeptBatchCapacity = 8u * 1024 * 1024;

// Shifts instead of copying memory, so the file is little-endian on every host: 0x01020304 becomes
// 04 03 02 01.
void PutUint32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetUint32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Reads errno, so it must run before close, unlink or another call that may change it.
CommandError IoError(const std::string& what, const std::string& path) {
  return {1, "InternalError", fmt::format("{} {}: {}", what, path, std::strerror(errno))};
}

// A write may take only part of the data, so this goes on from where the last one stopped and
// retries when a signal interrupts. On false, errno still holds the cause and part of the data may
// already be in the file.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string EncodeRecord(const bson_t* payload) {
  std::string out;
  out.reserve(kRecordHeader + payload->len);
  PutUint32(out, payload->len);
  PutUint32(out, Crc32c(bson_get_data(payload), payload->len));
  out.append(reinterpret_cast<const char*>(bson_get_data(payload)), payload->len);
  return out;
}

namespace {

void PutInt32At(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A BSON string element: type, key, length, text and its terminating zero.
void AppendStringElement(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(static_cast<char>(BSON_TYPE_UTF8));
  out.append(key);
  out.push_back('\0');
  PutUint32(out, static_cast<std::uint32_t>(value.size() + 1));
  out.append(value);
  out.push_back('\0');
}

}  // namespace

// Reserves room for the header and the payload's length, appends the fields, then fills in those
// numbers once the size is known. With db "a", coll "b" and a 5-byte document the payload is 49
// bytes and the record 57. Bytes already in `out` stay, so several records can be built in one
// buffer.
void AppendPutRecord(std::string& out, std::string_view db, std::string_view coll, const std::uint8_t* doc,
                     std::size_t size) {
  const std::size_t start = out.size();
  // Header, payload length, four string elements' framing, the document and the end.
  out.reserve(start + kRecordHeader + 4 + 3 * 10 + db.size() + coll.size() + 5 + size + 1);
  out.append(kRecordHeader + 4, '\0');  // length and checksum, then the payload's length
  AppendStringElement(out, "op", "put");
  AppendStringElement(out, "db", db);
  AppendStringElement(out, "coll", coll);
  out.push_back(static_cast<char>(BSON_TYPE_DOCUMENT));
  out.append("doc", 4);  // with its terminating zero
  out.append(reinterpret_cast<const char*>(doc), size);
  out.push_back('\0');
  const std::size_t payloadStart = start + kRecordHeader;
  const auto payloadLength = static_cast<std::uint32_t>(out.size() - payloadStart);
  PutInt32At(out, payloadStart, payloadLength);
  PutInt32At(out, start, payloadLength);
  // Comes last because the checksum covers the payload's own length field, filled in above.
  PutInt32At(out, start + 4, Crc32c(out.data() + payloadStart, payloadLength));
}

Outcome<ReadSummary> ReadRecords(const std::string& path, const std::function<Done(const bson_t*)>& apply) {
  ReadSummary summary;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    // A missing file counts as an empty one: all counts stay zero.
    if (errno == ENOENT) return summary;
    return std::unexpected(IoError("cannot open", path));
  }
  std::vector<unsigned char> payload;
  unsigned char header[kRecordHeader];
  Done result;
  while (true) {
    const std::size_t got = std::fread(header, 1, kRecordHeader, file);
    if (got < kRecordHeader) break;
    const std::uint32_t length = GetUint32(header);
    const std::uint32_t crc = GetUint32(header + 4);
    // An empty BSON document takes 5 bytes, so less cannot be valid. The upper bound is checked
    // before the resize, so a damaged length cannot ask for gigabytes.
    if (length < 5 || length > kMaxPayload) break;
    payload.resize(length);
    if (std::fread(payload.data(), 1, length, file) != length) break;
    if (Crc32c(payload.data(), length) != crc) break;
    bson_t doc;
    // The document is a view into `payload`, which the next record overwrites, so `apply` must
    // copy what it wants to keep.
    if (!bson_init_static(&doc, payload.data(), length) || !bson_validate(&doc, BSON_VALIDATE_NONE, nullptr)) break;
    if (result = apply(&doc); !result) break;
    // Counted only after `apply` succeeded. Two whole 57-byte records followed by 20 stray bytes
    // give goodBytes 114 and fileBytes 134.
    summary.goodBytes += kRecordHeader + length;
    ++summary.records;
  }
  // A short read ends the loop both at the end of the file and on a device error; only the latter
  // is a failure.
  const bool readError = std::ferror(file) != 0;
  std::fseek(file, 0, SEEK_END);
  summary.fileBytes = static_cast<std::uint64_t>(std::ftell(file));
  std::fclose(file);
  if (readError) return std::unexpected(IoError("cannot read", path));
  if (!result) return std::unexpected(result.error());
  return summary;
}

// Bytes already in the file count as queued, written and synced, so positions are file offsets.
Journal::Journal(int fd, std::string path, std::uint64_t size)
    : queuedEnd_(size), writtenEnd_(size), syncedEnd_(size), fd_(fd), path_(std::move(path)) {}

// The thread is stopped first; it may leave requested records unwritten, and the Sync after the
// join writes and flushes them before the descriptor closes.
Journal::~Journal() {
  {
    sync::MutexLock lock(soonMutex_);
    stopping_ = true;
  }
  soonWake_.notify_all();
  if (writer_.joinable()) writer_.join();
  Sync();
  ::close(fd_);
}

void Journal::WriteSoon(std::uint64_t end) {
  {
    sync::MutexLock lock(soonMutex_);
    if (!writer_.joinable()) writer_ = std::thread([this] { WriteLoop(); });
    // Requests may arrive out of order; the maximum keeps a smaller end from hiding a larger one.
    soonEnd_ = std::max(soonEnd_, end);
  }
  soonWake_.notify_one();
}

void Journal::WriteLoop() {
  sync::MutexLock lock(soonMutex_);
  std::uint64_t done = 0;
  while (true) {
    lock.Wait(soonWake_, [&] {
      soonMutex_.AssertHeld();
      return stopping_ || soonEnd_ > done;
    });
    if (stopping_) return;
    const std::uint64_t end = soonEnd_;
    // Unlocked during the write so that WriteSoon does not wait for the disk. Ends requested
    // meanwhile merge into one further round.
    lock.Unlock();
    Write(end);
    done = end;
    lock.Lock();
  }
}

Outcome<std::unique_ptr<Journal>> Journal::Open(const std::string& path, std::uint64_t keepBytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError("cannot open the journal", path));
  // The file is not opened in append mode, so the seek places the first write right after the kept
  // bytes.
  if (::ftruncate(fd, static_cast<off_t>(keepBytes)) != 0 || ::lseek(fd, 0, SEEK_END) < 0 || ::fsync(fd) != 0) {
    auto error = IoError("cannot prepare the journal", path);
    ::close(fd);
    return std::unexpected(error);
  }
  return std::unique_ptr<Journal>(new Journal(fd, path, keepBytes));
}

std::uint64_t Journal::Append(std::string_view records) {
  sync::MutexLock lock(queueMutex_);
  pending_.append(records);
  queuedEnd_ += records.size();
  return queuedEnd_;
}

std::uint64_t Journal::Append(std::string&& records) {
  sync::MutexLock lock(queueMutex_);
  // Must precede the swap, after which `records` no longer holds the new bytes.
  queuedEnd_ += records.size();
  if (pending_.empty()) {
    pending_.swap(records);
  } else {
    pending_.append(records);
  }
  return queuedEnd_;
}

// From size 100, appends of 20 and 30 bytes return 120 and 150. Write(120) takes both, and a later
// Write(150) finds them written.
void Journal::Write(std::uint64_t end) {
  SpinningMutexLock writer(writeMutex_);
  if (writtenEnd_ >= end) return;  // an earlier writer took our records along
  writing_.clear();
  std::uint64_t batchEnd;
  {
    // The queue is locked only for the swap, so appends go on during the disk write. Position and
    // buffer are taken together, so batchEnd matches exactly what is written.
    sync::MutexLock lock(queueMutex_);
    writing_.swap(pending_);
    batchEnd = queuedEnd_;
  }
  if (!WriteAll(fd_, writing_.data(), writing_.size())) {
    std::fprintf(stderr,
                 "devstore: cannot write the journal %s: %s; stopping so that no write is acknowledged "
                 "that is not stored\n",
                 path_.c_str(), std::strerror(errno));
    std::_Exit(1);
  }
  writtenEnd_ = batchEnd;
  if (writing_.capacity() > kKeptBatchCapacity) std::string().swap(writing_);
}

void Journal::Sync() {
  const std::uint64_t mine = Size();
  sync::MutexLock syncLock(syncMutex_);
  // Callers that waited here while one flush ran are all covered by the next one: a
  // flush that started after this caller's records were queued made them durable too.
  if (syncedEnd_ >= mine) return;
  // Read again under the lock to include records queued while waiting. Write may go beyond this
  // end, but only this much is claimed as synced.
  const std::uint64_t end = Size();
  Write(end);
  if (end == syncedEnd_) return;
  if (::fdatasync(fd_) != 0) {
    std::fprintf(stderr, "devstore: cannot flush the journal %s: %s; stopping\n", path_.c_str(), std::strerror(errno));
    std::_Exit(1);
  }
  syncedEnd_ = end;
}

std::uint64_t Journal::Size() const {
  sync::MutexLock lock(queueMutex_);
  return queuedEnd_;
}

Done WriteFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes) {
  const std::string temporary = dir + "/" + name + ".tmp";
  const std::string final = dir + "/" + name;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError("cannot create", temporary));
  // A file that never became `name` is of no use: on a full disk its space is wanted.
  if (!WriteAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
    auto error = IoError("cannot write", temporary);
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), final.c_str()) != 0) {
    auto error = IoError("cannot rename to", final);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  // Until the directory is flushed the rename may not outlive a crash of the machine: a
  // caller must not remove what the new file replaces before then.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    const bool flushed = ::fsync(dirFd) == 0;
    auto error = flushed ? CommandError{} : IoError("cannot flush the directory", dir);
    ::close(dirFd);
    if (!flushed) return std::unexpected(error);
  }
  return {};
}

}  // namespace vantrel::devstore
