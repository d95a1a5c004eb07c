/*
 * Serves one block as JSON, looked up by the path's id in the repositories of the chain found in
 * the request context. Store errors are logged in detail, while the client gets only a plain 500.
 */
#include "pkg/services/webserver/api/v1/block.hpp"

#include "models/record_json.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"
#include "pkg/utils/http/http.hpp"

namespace vantrel::v1 {

void getBlockHandler(webserver::ResponseWriter& w, webserver::Request& r) {
  const std::string_view blockId = r.PathValue("block_id");
  if (blockId.empty()) {
    http::WriteBadRequestResp(w, "block id is required");
    return;
  }
  const middleware::CtxInfo& info = middleware::GetChainFromCtx(r.Ctx);
  auto block = info.Repos->Block->GetLvl1(r.Ctx, blockId);
  if (!block) {
    log::Errorf("error getting block: %s", block.error().Message());
    http::WriteInternalServerErrorResp(w);
    return;
  }
  // The result has two layers: the outer reports a store error, the inner is empty when no block
  // matched.
  if (!block->has_value()) {
    http::WriteNotFoundResp(w, "block not found");
    return;
  }
  http::WriteJsonResp(w, **block);
}

void ApplyBlockRoutes(webserver::Router& router) {
  router.Get("/block/{block_id}", getBlockHandler);
  router.Get("/v1/block/{block_id}", getBlockHandler);
}

}  // namespace vantrel::v1
