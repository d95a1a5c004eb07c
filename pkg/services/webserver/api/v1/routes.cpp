/*
 * Registers the API by handing one router to each group's own registration function in turn, so a
 * new group becomes reachable once its call is added here.
 */
#include "pkg/services/webserver/api/v1/routes.hpp"

#include "pkg/services/webserver/api/v1/block.hpp"
#include "pkg/services/webserver/api/v1/smart_contracts.hpp"
#include "pkg/services/webserver/api/v1/system.hpp"
#include "pkg/services/webserver/api/v1/transaction.hpp"
#include "pkg/services/webserver/api/v1/transaction_type.hpp"

namespace vantrel::v1 {

void ApplyRoutes(webserver::Router& router) {
  ApplySystemRoutes(router);
  ApplyBlockRoutes(router);
  ApplyTransactionRoutes(router);
  ApplyTransactionTypeRoutes(router);
  ApplySmartContractRoutes(router);
}

}  // namespace vantrel::v1
