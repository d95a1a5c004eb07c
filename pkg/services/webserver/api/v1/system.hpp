#pragma once

#include <cstdint>
#include <string>

#include "models/records.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/services/webserver/request.hpp"
#include "pkg/services/webserver/response.hpp"
#include "pkg/services/webserver/router.hpp"
#include "pkg/utils/json/writer.hpp"

// The health probe and the chain status.
namespace vantrel::v1 {

// The chain status answer, written in field order; the four texts at the end are left
// out when empty.
struct Status {
  std::string Id;
  int64_t Level = 0;
  std::string Url;
  std::string HashAlgo;
  std::string Scheme;
  std::string Version;
  std::string EncryptionAlgo;
  bool IndexingEnabled = false;
  std::string Funded;
  std::string BroadcastInterval;
  std::string Network;
  std::string InterchainWallet;
};

// The status of `chain`: its public fields, indexing always reported off.
[[nodiscard]] Status statusOf(const models::Chain& chain);

// {"id":…,"level":…,"url":…,"hashAlgo":…,"scheme":…,"version":…,"encryptionAlgo":…,
//  "indexingEnabled":…} and the non-empty optional texts. Cannot fail.
void WriteJson(json::Writer& writer, const Status& status);

// 200, empty body.
void healthHandler(webserver::ResponseWriter& w, webserver::Request& r);
// 200 with the chain's status.
void statusHandler(webserver::ResponseWriter& w, webserver::Request& r);

// GET /health (no /v1 twin), GET /status and /v1/status.
void ApplySystemRoutes(webserver::Router& router);

}  // namespace vantrel::v1
