// The relay of a WebSocket connection whose upstream compresses its messages
// (permessage-deflate, which the browser was not offered in the proxy's own
// answer): both sides go through the WebSocket engine, which inflates what
// the upstream sends; messages go on in pieces of bounded size as they come.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "codesys_visu_proxy/websocket/relayed_connection.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// The relay between the browser's `client` socket (with `client_read`, what
// it sent past its handshake) and the upstream connection, both brought into
// the engine's open state. Throws ConnectionError when that fails.
Task<std::shared_ptr<RelayedConnection>> open_engine_relay(asio::ip::tcp::socket client, std::string client_read,
                                                           UpstreamConnection upstream);

}  // namespace karvel_bridge::codesys_visu_proxy
