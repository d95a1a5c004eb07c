#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/storage/services.hpp"

namespace vantrel::testing {
class DevstoreProcess;
}

namespace vantrel::storagetest {

// A dev store of the test's own (the shared fixture, kept out of this header so
// that whole-program tests can use their own process helpers beside it).
class DevStore {
 public:
  DevStore();
  ~DevStore();
  DevStore(const DevStore&) = delete;
  DevStore& operator=(const DevStore&) = delete;

  [[nodiscard]] int Port() const;
  // With a short server-selection wait, so that a stopped store fails fast.
  [[nodiscard]] std::string Uri() const;

 private:
  std::unique_ptr<vantrel::testing::DevstoreProcess> process_;
};

// The output of tests/storage/pymongo_probe.py (pymongo, an independent client);
// throws when the script fails.
[[nodiscard]] std::string Probe(const std::vector<std::string>& args);

}  // namespace vantrel::storagetest
