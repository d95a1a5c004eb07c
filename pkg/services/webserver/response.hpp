#pragma once

// The answer interface belong to the HTTP layer below the server (pkg/utils/http), which the answer
// writers and the body decoder build on too; the server, the router and the request steps
// use them under these names.
#include "pkg/services/webserver/headers.hpp"
#include "pkg/utils/http/response.hpp"

namespace vantrel::webserver {

using ::vantrel::http::ResponseWriter;

}  // namespace vantrel::webserver
