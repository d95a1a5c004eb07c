/*
 * Holds a dev store process for the tests and runs the Python probe script.
 */
#include "tests/storage/devstore.hpp"

#include <stdexcept>

#include "tests/support/devstore_process.hpp"
#include "tests/support/python.hpp"

namespace vantrel::storagetest {

DevStore::DevStore() : process_(std::make_unique<vantrel::testing::DevstoreProcess>()) {}
// Defaulted here because the header only declares `DevstoreProcess`, and `unique_ptr` needs the
// complete type to delete it.
DevStore::~DevStore() = default;

int DevStore::Port() const { return process_->Port(); }
std::string DevStore::Uri() const { return process_->Uri() + "/?serverSelectionTimeoutMS=3000"; }

std::string Probe(const std::vector<std::string>& args) {
  auto run = vantrel::testing::RunPython(VANTREL_SOURCE_DIR "/tests/storage/pymongo_probe.py", args);
  if (run.exitCode != 0) throw std::runtime_error("pymongo_probe.py failed: " + run.output);
  return run.output;
}

}  // namespace vantrel::storagetest
