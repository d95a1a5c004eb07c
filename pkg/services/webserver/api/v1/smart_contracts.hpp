#pragma once

#include "pkg/services/webserver/request.hpp"
#include "pkg/services/webserver/response.hpp"
#include "pkg/services/webserver/router.hpp"

// The smart-contract routes. The chain bundles of this node carry no contract store, so the
// two reads fail (the recoverer answers 500) and the three writes answer 200 and do nothing.
namespace vantrel::v1 {

void getSmartContractHandler(webserver::ResponseWriter& w, webserver::Request& r);
void listSmartContractHandler(webserver::ResponseWriter& w, webserver::Request& r);
void createSmartContractHandler(webserver::ResponseWriter& w, webserver::Request& r);
void updateSmartContractHandler(webserver::ResponseWriter& w, webserver::Request& r);
void deleteSmartContractHandler(webserver::ResponseWriter& w, webserver::Request& r);

// GET|PUT|DELETE /contract/{sc_id}, GET|POST /contract, each also under /v1.
void ApplySmartContractRoutes(webserver::Router& router);

}  // namespace vantrel::v1
