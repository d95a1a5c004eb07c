/*
 * Answers the health probe and the chain status. A status request takes the chain from the
 * request's context, statusOf copies its public fields into a plain Status, WriteJson lays that
 * out as text, and the handler sends the text with a newline after it. The health handler ignores
 * its request, so it depends on neither a chain nor a store.
 */
#include "pkg/services/webserver/api/v1/system.hpp"

#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"
#include "pkg/utils/http/http.hpp"

namespace vantrel::v1 {

namespace {

void writeTextUnlessEmpty(json::Writer& writer, std::string_view key, const std::string& value) {
  if (value.empty()) return;
  writer.Key(key);
  writer.String(value);
}

}  // namespace

// The four optional texts keep their empty defaults here, so a status built by this function is
// serialised without funded, broadcastInterval, network and interchainWallet. They show up only if
// a caller fills them in before WriteJson.
Status statusOf(const models::Chain& chain) {
  Status status;
  status.Id = chain.PublicId;
  status.Level = chain.Level.Int();
  status.Url = chain.Url;
  status.HashAlgo = chain.HashAlgo;
  status.Scheme = chain.Scheme;
  status.Version = chain.Version;
  status.EncryptionAlgo = chain.EncryptionAlgo;
  status.IndexingEnabled = false;
  return status;
}

void WriteJson(json::Writer& writer, const Status& status) {
  writer.BeginObject();
  writer.Key("id");
  writer.String(status.Id);
  writer.Key("level");
  writer.Integer(status.Level);
  writer.Key("url");
  writer.String(status.Url);
  writer.Key("hashAlgo");
  writer.String(status.HashAlgo);
  writer.Key("scheme");
  writer.String(status.Scheme);
  writer.Key("version");
  writer.String(status.Version);
  writer.Key("encryptionAlgo");
  writer.String(status.EncryptionAlgo);
  writer.Key("indexingEnabled");
  writer.Bool(status.IndexingEnabled);
  writeTextUnlessEmpty(writer, "funded", status.Funded);
  writeTextUnlessEmpty(writer, "broadcastInterval", status.BroadcastInterval);
  writeTextUnlessEmpty(writer, "network", status.Network);
  writeTextUnlessEmpty(writer, "interchainWallet", status.InterchainWallet);
  writer.EndObject();
}

void healthHandler(webserver::ResponseWriter& w, webserver::Request&) { w.WriteHeader(200); }

void statusHandler(webserver::ResponseWriter& w, webserver::Request& r) {
  const middleware::CtxInfo& info = middleware::GetChainFromCtx(r.Ctx);
  json::Writer writer;
  // The whole text is built in memory before any header is set, so nothing has been sent while the
  // status is still being assembled.
  WriteJson(writer, statusOf(*info.Chain));
  std::string body = writer.Take();
  body.push_back('\n');
  w.Header().Set("Content-Type", http::kContentTypeJson);
  w.WriteHeader(200);
  // The write's result is not examined: the status answer logs nothing.
  (void)w.Write(body);
}

void ApplySystemRoutes(webserver::Router& router) {
  router.Get("/health", healthHandler);
  router.Get("/status", statusHandler);
  router.Get("/v1/status", statusHandler);
}

}  // namespace vantrel::v1
