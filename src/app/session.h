#pragma once
// A page's WebSocket connection and its session (`wsHandler`).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <string>

#include "discovery/discovery.h"
#include "frmw/frmw.h"

namespace kelva {

// On the I/O loop: completes the handshake of the upgrade request `req` on `sock` (within 10 s)
// and serves the page until the connection is closed; returns at once. The connection lives on
// the loop; the session runs on a thread of its own: it reads the page's messages one at a time
// and runs their commands. `place` is held as long as the connection lives.
void serveWebSocket(boost::asio::ip::tcp::socket sock, boost::beast::http::request<boost::beast::http::string_body> req,
                    const std::string& peer, std::shared_ptr<void> place, Discovery& disc, Frmw& frmw);

}  // namespace kelva
