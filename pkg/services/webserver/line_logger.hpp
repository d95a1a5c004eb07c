#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vantrel::webserver {

// The standard line logger's prefix for `when`: local date and time,
// "2006/01/02 15:04:05 " (year/month/day, 24-hour clock, one trailing space).
[[nodiscard]] std::string LogLinePrefix(std::chrono::system_clock::time_point when);

// Writes the prefix for now, `message` and a line feed to file descriptor `fd`
// (STDOUT_FILENO or STDERR_FILENO) in one write, so lines from concurrent
// requests never interleave (lines longer than PIPE_BUF, 4096 bytes, are written
// under a lock, as a pipe may split them). Write failures are ignored. Safe to
// call from any thread.
void WriteLogLine(int fd, std::string_view message);

// A duration in the common compact notation: "0s", "850ns", "12.5µs",
// "1.234567ms", "2.5s", "1m30s", "1h0m0.001s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vantrel::webserver
