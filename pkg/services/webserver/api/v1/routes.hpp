#pragma once

#include "pkg/services/webserver/router.hpp"

namespace vantrel::v1 {

// Registers every API route on `router`, in the groups' fixed order: system, block,
// transaction, transaction type, smart contract. Call once, after the request steps.
void ApplyRoutes(webserver::Router& router);

}  // namespace vantrel::v1
