#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/storage/services.hpp"

namespace vantrel::storagetest {

// A dev store on its own port with a temporary data directory.
class DevStore {
 public:
  DevStore() : port_(FreePort()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-devstore-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    process_ = std::make_unique<Process>(std::vector<std::string>{
        VANTREL_BINARY_DIR "/tools/devstore/devstore", "--port", std::to_string(port_), "--dbpath", dir_.string()});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Accepts(port_)) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("devstore did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~DevStore() {
    process_->Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string Uri() const {
    return fmt::format("mongodb://127.0.0.1:{}/?serverSelectionTimeoutMS=3000", port_);
  }

 private:
  int port_;
  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
};

// The output of tests/storage/pymongo_probe.py, run by the system's Python with pymongo.
inline std::string Probe(const std::string& args) {
  std::string command = fmt::format("/usr/bin/python3 {}/tests/storage/pymongo_probe.py {}", VANTREL_SOURCE_DIR, args);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buffer;
  while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

}  // namespace vantrel::storagetest
