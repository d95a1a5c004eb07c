/*
 * Serves the smart-contract routes: two reads backed by the chain's repository, and three writes
 * that do nothing. Both reads get their repository through contractStore, which picks the chain
 * from the request context, and both log a store error before answering 500. The list goes out
 * through a small wrapper type whose WriteJson overload shapes the reply.
 */
#include "pkg/services/webserver/api/v1/smart_contracts.hpp"

#include <vector>

#include "models/record_json.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/repos/interfaces.hpp"
#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"
#include "pkg/services/webserver/steps.hpp"
#include "pkg/utils/http/http.hpp"

namespace vantrel::v1 {

namespace {

repos::SmartContractRepository& contractStore(const webserver::Request& r) {
  const middleware::CtxInfo& info = middleware::GetChainFromCtx(r.Ctx);
  // This repository may be absent from a chain's bundle, so it is tested here once for both reads
  // before being dereferenced.
  if (!info.Repos->SmartContract)
    webserver::Panic("smart contracts: the chain's repository bundle holds no smart-contract repository");
  return *info.Repos->SmartContract;
}

// {"smart_contracts":[…]}, or null for no contracts.
struct SmartContractList {
  // Holds a reference, so the wrapper must not outlive the vector it was made from.
  const std::vector<models::SmartContract>& contracts;
};

void WriteJson(json::Writer& writer, const SmartContractList& list) {
  writer.BeginObject();
  writer.Key("smart_contracts");
  // No contracts gives {"smart_contracts":null}, not an empty array; clients see the difference.
  if (list.contracts.empty()) {
    writer.Null();
  } else {
    writer.BeginArray();
    for (const auto& contract : list.contracts) models::WriteJson(writer, contract);
    writer.EndArray();
  }
  writer.EndObject();
}

}  // namespace

void getSmartContractHandler(webserver::ResponseWriter& w, webserver::Request& r) {
  const std::string_view id = r.PathValue("sc_id");
  if (id.empty()) {
    http::WriteBadRequestResp(w, "contract is required");
    return;
  }
  auto contract = contractStore(r).Get(r.Ctx, id);
  if (!contract) {
    log::Errorf("error getting contract: %s", contract.error().Message());
    http::WriteInternalServerErrorResp(w);
    return;
  }
  // A lookup that succeeds but finds nothing is a 404, kept apart from the store error above.
  if (!contract->has_value()) {
    http::WriteNotFoundResp(w, "contract not found");
    return;
  }
  http::WriteJsonResp(w, **contract);
}

void listSmartContractHandler(webserver::ResponseWriter& w, webserver::Request& r) {
  repos::SmartContractRepository& store = contractStore(r);
  models::GetManySmartContractOpts opts;
  // The limit and page are fixed and nothing is read from the request, so a client cannot ask for
  // a further page.
  opts.Limit = 10000;
  opts.Page = 0;
  auto contracts = store.GetMany(r.Ctx, opts);
  if (!contracts) {
    log::Errorf("error getting contracts: %s", contracts.error().Message());
    http::WriteInternalServerErrorResp(w);
    return;
  }
  // The temporary wrapper lives until this call returns, and the vector it refers to lives longer.
  http::WriteJsonResp(w, SmartContractList{*contracts});
}

// The three writes are accepted and answered 200 with an empty body; contracts are not
// managed through this node.
void createSmartContractHandler(webserver::ResponseWriter&, webserver::Request&) {}
// The path's id is not read, so an unknown contract gets the same answer as a known one.
void updateSmartContractHandler(webserver::ResponseWriter&, webserver::Request&) {}
void deleteSmartContractHandler(webserver::ResponseWriter&, webserver::Request&) {}

// Paths with and without the /v1 prefix share a handler; add or change them in pairs to keep both
// forms alike.
void ApplySmartContractRoutes(webserver::Router& router) {
  router.Get("/contract/{sc_id}", getSmartContractHandler);
  router.Get("/v1/contract/{sc_id}", getSmartContractHandler);
  router.Get("/contract", listSmartContractHandler);
  router.Get("/v1/contract", listSmartContractHandler);
  router.Post("/contract", createSmartContractHandler);
  router.Post("/v1/contract", createSmartContractHandler);
  router.Put("/contract/{sc_id}", updateSmartContractHandler);
  router.Put("/v1/contract/{sc_id}", updateSmartContractHandler);
  router.Delete("/contract/{sc_id}", deleteSmartContractHandler);
  router.Delete("/v1/contract/{sc_id}", deleteSmartContractHandler);
}

}  // namespace vantrel::v1
