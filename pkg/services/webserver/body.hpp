#pragma once

// The request body types belong to the HTTP layer below the server (pkg/utils/http), which the answer
// writers and the body decoder build on too; the server, the router and the request steps
// use them under these names.
#include "pkg/utils/http/body.hpp"

namespace vantrel::webserver {

using ::vantrel::http::Body;
using ::vantrel::http::ReadAll;
using ::vantrel::http::ReadResult;
using ::vantrel::http::StringBody;

}  // namespace vantrel::webserver
