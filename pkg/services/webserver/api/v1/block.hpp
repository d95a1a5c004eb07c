#pragma once

#include "pkg/services/webserver/request.hpp"
#include "pkg/services/webserver/response.hpp"
#include "pkg/services/webserver/router.hpp"

// The level-1 block read.
namespace vantrel::v1 {

// 200 with the block named by the route parameter "block_id", or 404 "block not found".
void getBlockHandler(webserver::ResponseWriter& w, webserver::Request& r);

// GET /block/{block_id} and /v1/block/{block_id}.
void ApplyBlockRoutes(webserver::Router& router);

}  // namespace vantrel::v1
