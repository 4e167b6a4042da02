/*
 * Resolves and connects under a single deadline that runs from construction. Its expiry sets a
 * flag and ends the pending operation, so the waiting coroutine resumes with an error.
 */
#include "codesys_visu_proxy/http/dial.hpp"
#include "codesys_visu_proxy/names.hpp"

#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace karvel_bridge::codesys_visu_proxy {

// The expiry captures `this`. That holds because deadline_ is declared last and so is destroyed
// first, cancelling the expiry while the socket and resolver still exist.
Dial::Dial(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit)
    : socket(ex), resolver_(ex), deadline_(ex, limit, [this] {
        timed_out_ = true;
        resolver_.cancel();
        error_code ignored;
        socket.close(ignored);
      }) {
  deadline_.start(limit);
}

Task<error_code> Dial::connect(std::string_view host, std::uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    const auto results = co_await resolver_.async_resolve(std::string(host), std::to_string(port),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Remains the result when the loop makes no attempt.
  ec = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    // Closing the socket cannot stop a later open, so the flag must be checked before each
    // address.
    if (timed_out_) break;
    error_code ignored;
    // A failed attempt leaves the socket open, and the next address may need the other protocol.
    socket.close(ignored);
    protocol = endpoint.protocol();
    socket.open(protocol, ec);
    if (ec) continue;
    socket.set_option(asio::socket_base::reuse_address(true), ignored);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    // Connected, or stopped: by the limit, or by the abort of the task.
    if (!ec || ec == asio::error::operation_aborted) break;
  }
  co_return ec;
}

}  // namespace karvel_bridge::codesys_visu_proxy
