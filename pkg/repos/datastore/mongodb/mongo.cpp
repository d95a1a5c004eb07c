#include "pkg/repos/datastore/mongodb/mongo.hpp"

#include <mutex>

namespace vantrel::mongodb {
namespace {

std::mutex mongoClientMutex;
std::shared_ptr<Client> mongoClient;

}  // namespace

Status SetupDatabase(const Context&, const std::string& uri) {
  auto client = Client::Connect(uri);
  if (!client) return Fail(Annotate("error connecting to mongo", client.error()));
  std::lock_guard lock(mongoClientMutex);
  mongoClient = std::move(*client);
  return {};
}

void Close(const Context&) {
  if (auto client = SystemClient()) client->Disconnect();
}

std::shared_ptr<Client> SystemClient() {
  std::lock_guard lock(mongoClientMutex);
  return mongoClient;
}

Result<Repository> NewChainRepository(const Context&, const models::Chain& chain) {
  auto client = Client::Connect(chain.MongoUri);
  if (!client) return Fail(Annotate("error connecting to mongo", client.error()));
  Database db(std::move(*client), chain.InternalId);
  return Repository{NewAuthRepo(db), NewTransactionRepo(db), NewTransactionTypeRepo(db), NewBlockRepo(db)};
}

}  // namespace vantrel::mongodb
