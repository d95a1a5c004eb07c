#pragma once

#include <boost/asio.hpp>

#include "pkg/services/webserver/io_lanes.hpp"
#include "pkg/services/webserver/server_impl.hpp"

namespace vantrel::webserver {

// Serves the accepted connection on `lane`'s threads from its first read on, request
// after request, until it closes; the connection then tells `server` (onConnectionClosed).
// False, with the connection closed, when its socket cannot be moved to the lane.
[[nodiscard]] bool StartSession(boost::asio::ip::tcp::socket accepted, HttpServer::Impl& server, IoLane& lane);

}  // namespace vantrel::webserver
