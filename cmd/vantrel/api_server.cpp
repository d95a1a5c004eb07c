#include "cmd/vantrel/api_server.hpp"

#include "pkg/errors/fatal.hpp"

namespace vantrel::node {

void startAPIServer() {
  Fatal("cannot start the API server: this vantrel build has no web server yet; build a vantrel that includes it");
}

}  // namespace vantrel::node
