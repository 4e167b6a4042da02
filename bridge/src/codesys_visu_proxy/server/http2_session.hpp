// HTTP/2 with prior knowledge on one connection of the proxy's server: the
// glue between the connection's socket and an nghttp2 server session.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "codesys_visu_proxy/http/message.hpp"
#include "codesys_visu_proxy/server/http_server.hpp"

namespace karvel_bridge::codesys_visu_proxy {

class Http2Session {
 public:
  virtual ~Http2Session() = default;
  // Serves the connection until the client leaves or the session ends it;
  // after shutdown(), until its open streams have finished. `received`
  // holds the bytes read so far: the connection preface, perhaps more.
  virtual Task<void> serve(boost::beast::flat_buffer& received) = 0;
  // GOAWAY: no new streams; the open ones finish, then the connection closes.
  virtual void shutdown() = 0;
};

// A session that takes over `socket` and answers requests with `handler`.
// It owns the socket: its stream tasks, which may end after serve() has
// returned, never reach into the connection that made it. Everything the
// session does runs on the socket's executor, a strand or a single-threaded
// context.
std::shared_ptr<Http2Session> make_http2_session(asio::ip::tcp::socket socket, const Handler& handler,
                                                 const ServerSettings& settings);

}  // namespace karvel_bridge::codesys_visu_proxy
