#pragma once

// The request types belong to the HTTP layer below the server (pkg/utils/http), which the answer
// writers and the body decoder build on too; the server, the router and the request steps
// use them under these names.
#include "pkg/services/webserver/body.hpp"
#include "pkg/services/webserver/headers.hpp"
#include "pkg/utils/http/request.hpp"

namespace vantrel::webserver {

using ::vantrel::http::NewRequest;
using ::vantrel::http::ParseTarget;
using ::vantrel::http::Request;
using ::vantrel::http::Target;

}  // namespace vantrel::webserver
