#pragma once

// The header fields belong to the HTTP layer below the server (pkg/utils/http), which the answer
// writers and the body decoder build on too; the server, the router and the request steps
// use them under these names.
#include "pkg/utils/http/headers.hpp"

namespace vantrel::webserver {

using ::vantrel::http::EqualFold;
using ::vantrel::http::Headers;

}  // namespace vantrel::webserver
