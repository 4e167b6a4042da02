// The relay of a WebSocket connection whose upstream accepted no extension:
// the frames of both sides pass through unchanged.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "codesys_visu_proxy/websocket/relayed_connection.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// The relay between the browser's `client` socket (with `client_read`, what
// it sent past its handshake) and the upstream connection.
std::shared_ptr<RelayedConnection> make_frame_relay(asio::ip::tcp::socket client, std::string client_read,
                                                    UpstreamConnection upstream);

}  // namespace karvel_bridge::codesys_visu_proxy
