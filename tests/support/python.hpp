#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vantrel::testing {

// Debian's interpreter, which has pymongo and ecdsa (the python3 on PATH may not).
inline constexpr const char* kPython = "/usr/bin/python3";

struct CommandResult {
  // The exit code, or 128 + the signal number when the process was killed.
  int exitCode = -1;
  // Standard output and standard error, interleaved as written.
  std::string output;
};

// Runs `argv` (argv[0] is a path), waits for it and returns its exit code and output.
// A process still running after `timeout` is killed (exit code 128 + 9), and one whose
// calling thread ends first is killed by the kernel (see DieWithParent in process.hpp).
// Throws std::runtime_error when it cannot be started.
[[nodiscard]] CommandResult RunCommand(const std::vector<std::string>& argv,
                                       std::chrono::seconds timeout = std::chrono::seconds(120));

// Runs `/usr/bin/python3 script args...` as RunCommand does.
[[nodiscard]] CommandResult RunPython(const std::string& script, const std::vector<std::string>& args = {},
                                      std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace vantrel::testing
