/*
 * Stores auth keys in one collection, turning each key into a document on the way in and back into
 * a key on the way out. Reads pass the query and DecodeAuthKey to the shared detail helpers;
 * writes encode first, so a key that cannot be encoded never reaches the collection. Failures
 * carry a text naming the operation.
 */
#include "pkg/repos/datastore/mongodb/auth.hpp"

#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "pkg/repos/datastore/mongodb/list_read.hpp"

namespace vantrel::mongodb {

std::shared_ptr<AuthRepo> NewAuthRepo(const Database& db) {
  return std::make_shared<AuthRepo>(db.GetCollection("auth_keys"));
}

repos::One<models::AuthKey> AuthRepo::Get(const Context& ctx, std::string_view keyId) {
  return detail::ReadOne<models::AuthKey>(collection.FindOne(ctx, Equal("keyId", keyId)), DecodeAuthKey,
                                          "error getting auth key");
}

repos::Many<models::AuthKey> AuthRepo::GetMany(const Context& ctx, const models::GetManyAuthKeyOpts& opts) {
  return detail::ReadList<models::AuthKey>(ctx, collection, Document(), detail::WindowOf(opts.Limit, opts.Page),
                                           DecodeAuthKey, {"error finding auth keys", "error decoding auth key"});
}

Status AuthRepo::Save(const Context& ctx, const models::AuthKey& key) {
  auto doc = EncodeAuthKey(key);
  if (!doc) return Fail(Wrap("error saving auth key", doc.error()));
  if (auto s = collection.InsertOne(ctx, *doc); !s) return Fail(Wrap("error saving auth key", s.error()));
  return {};
}

Status AuthRepo::Update(const Context& ctx, const models::AuthKey& key) {
  auto doc = EncodeAuthKey(key);
  if (!doc) return Fail(Wrap("error updating auth key", doc.error()));
  // The filter is built from the key's own KeyId, so a key whose KeyId was changed in memory no
  // longer targets the document it was read from.
  if (auto s = collection.UpdateOne(ctx, Equal("keyId", key.KeyId), SetAll(*doc)); !s) {
    return Fail(Wrap("error updating auth key", s.error()));
  }
  return {};
}

}  // namespace vantrel::mongodb
