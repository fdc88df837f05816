#pragma once
// A page's WebSocket connection and its session (`wsHandler`).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "discovery/discovery.h"
#include "frmw/frmw.h"

namespace kelva {

// Completes the handshake of the upgrade request `req` on `sock` (whose I/O context is `ctx`,
// run by nobody else) and serves the page until the connection is closed. The calling thread
// becomes the connection's I/O thread: it alone drives the WebSocket stream. The session runs on
// a thread of its own: it reads the page's messages one at a time and runs their commands.
void serveWebSocket(boost::asio::io_context& ctx, boost::asio::ip::tcp::socket sock,
                    const boost::beast::http::request<boost::beast::http::string_body>& req, const std::string& peer,
                    Discovery& disc, Frmw& frmw);

}  // namespace kelva
