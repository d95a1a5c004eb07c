#pragma once

// Setting the C driver up for this process and reading connection strings into the
// driver's form with what the node asks of every read and write. Included only by this
// folder's .cpp files: it brings the C driver's header.
#include <mongoc/mongoc.h>

#include <string>

#include "pkg/errors/error.hpp"
#include "pkg/repos/datastore/mongodb/driver_handles.hpp"

namespace vantrel::mongodb {

// Initialises the driver and routes its log, once per process; safe to call from any thread.
void initDriverOnce();

// Parses a connection string; a failure names the driver's error and its notes, with any
// text that could be the password masked.
[[nodiscard]] Result<UriPtr> parseUri(const std::string& text);

// The read preference of every read (the primary); never destroyed, safe to share.
[[nodiscard]] const mongoc_read_prefs_t* primaryReads();

// Gives a parsed connection string the node's write concern when it names none, and
// primary reads always.
void applyNodeDefaults(mongoc_uri_t* uri);

}  // namespace vantrel::mongodb
