#pragma once

// Documents written as JSON, for the tests of the dev store's internals.
#include <gtest/gtest.h>

#include <string>

#include "tools/devstore/document.hpp"

namespace vantrel::devstore::testing {

// The document a JSON text describes; a test fails on bad JSON.
inline BsonPtr FromJson(const std::string& json) {
  bson_error_t error;
  BsonPtr doc(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()), -1, &error));
  if (!doc) ADD_FAILURE() << "bad JSON in the test: " << json << ": " << error.message;
  return doc;
}

// A stored document as canonical extended JSON.
inline std::string Json(const Document& doc) {
  const BsonView view = doc.View();
  char* text = bson_as_canonical_extended_json(view.get(), nullptr);
  std::string out = text;
  bson_free(text);
  return out;
}

}  // namespace vantrel::devstore::testing
