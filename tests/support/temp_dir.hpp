#pragma once

#include <string>

namespace vantrel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
// Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vantrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vantrel::testing
