#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "pkg/utils/sync/mutex.hpp"
#include "tools/devstore/command_error.hpp"
#include "tools/devstore/document.hpp"

namespace vantrel::devstore {

// Record framing shared by the journal and the snapshot: a little-endian uint32 length
// of the payload, a uint32 CRC-32C of the payload, then the payload (one BSON document).
// A torn or damaged record fails its length or checksum check and is never applied.
[[nodiscard]] std::string EncodeRecord(const bson_t* payload);
// Appends to `out` the framed record {op: "put", db, coll, doc: <the document's bytes>},
// byte for byte what EncodeRecord makes of that payload, without building it first.
void AppendPutRecord(std::string& out, std::string_view db, std::string_view coll, const std::uint8_t* doc,
                     std::size_t size);

struct ReadSummary {
  std::uint64_t goodBytes = 0;  // length of the prefix made of whole, valid records
  std::uint64_t fileBytes = 0;  // length of the file
  std::uint64_t records = 0;
};

// Reads the records of `path` in order and hands each payload to `apply`, stopping at the
// first record that is cut short or fails its checksum (everything from there on is
// reported as beyond goodBytes). Fails when the file cannot be read or `apply` fails.
[[nodiscard]] Outcome<ReadSummary> ReadRecords(const std::string& path,
                                               const std::function<Done(const bson_t*)>& apply);

// An append-only file of records, written in groups: Append() queues records in order
// and returns their end position; Write(end) hands everything queued up to `end` to the
// operating system (one write for all the records queued meanwhile), so a crash of this
// process loses nothing written; Sync() makes it durable against a crash of the machine.
// Safe to call from several threads.
class Journal {
 public:
  // Opens (creating if needed) `path` for appending after truncating it to `keepBytes`.
  [[nodiscard]] static Outcome<std::unique_ptr<Journal>> Open(const std::string& path, std::uint64_t keepBytes);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Queues `records` (already framed) and returns the journal size after them.
  std::uint64_t Append(std::string_view records) VANTREL_EXCLUDES(queueMutex_);
  // The same, taking the buffer itself when nothing else is queued (a large record is
  // then not copied); `records` is left empty.
  std::uint64_t Append(std::string&& records) VANTREL_EXCLUDES(queueMutex_);
  // Returns once every record up to `end` is written to the file. A failed write ends
  // the process: acknowledging writes that are not stored would break the server's promise.
  void Write(std::uint64_t end) VANTREL_EXCLUDES(writeMutex_, queueMutex_);
  // Has the journal's own thread write every record up to `end`, and returns at once; a
  // later Write(end) returns once they are written.
  void WriteSoon(std::uint64_t end) VANTREL_EXCLUDES(soonMutex_);
  // Writes what is queued and flushes it to stable storage; callers that wait while one
  // flush runs share the next.
  void Sync() VANTREL_EXCLUDES(syncMutex_, writeMutex_, queueMutex_);
  [[nodiscard]] std::uint64_t Size() const VANTREL_EXCLUDES(queueMutex_);
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  Journal(int fd, std::string path, std::uint64_t size);
  void WriteLoop() VANTREL_EXCLUDES(soonMutex_);

  mutable sync::Mutex queueMutex_;
  std::string pending_ VANTREL_GUARDED_BY(queueMutex_);
  std::uint64_t queuedEnd_ VANTREL_GUARDED_BY(queueMutex_);
  sync::Mutex writeMutex_;  // one writer at a time
  std::uint64_t writtenEnd_ VANTREL_GUARDED_BY(writeMutex_);
  // The batch being written. It trades places with pending_, so both keep their capacity
  // and a steady stream of writes allocates (and faults in) no new buffers.
  std::string writing_ VANTREL_GUARDED_BY(writeMutex_);
  sync::Mutex syncMutex_;  // one fdatasync at a time
  std::uint64_t syncedEnd_ VANTREL_GUARDED_BY(syncMutex_);
  int fd_;
  std::string path_;
  // The thread behind WriteSoon, started by its first call.
  sync::Mutex soonMutex_;
  std::condition_variable soonWake_;
  std::uint64_t soonEnd_ VANTREL_GUARDED_BY(soonMutex_) = 0;
  bool stopping_ VANTREL_GUARDED_BY(soonMutex_) = false;
  std::thread writer_ VANTREL_GUARDED_BY(soonMutex_);
};

// Writes `bytes` to `path` durably and atomically (temporary file, fsync, rename, fsync
// of the directory). Fails when any step does, a failed flush of the directory included:
// the file may then be in place but not yet durably so.
[[nodiscard]] Done WriteFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes);

}  // namespace vantrel::devstore
