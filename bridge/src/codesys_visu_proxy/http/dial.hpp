// Making a TCP connection to the upstream within a time limit: the client's
// connections and the WebSocket connection's upstream side.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "codesys_visu_proxy/http/deadline.hpp"
#include "codesys_visu_proxy/http/message.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// A connection being made, and then used, under one time limit. An IP
// literal is connected directly, a name is resolved first, and the addresses
// are tried in turn, each socket with address reuse on. When the limit
// passes, whatever is under way ends (the resolve, the connect, or any
// operation the caller has started on the socket since): it fails, and
// timed_out() tells why. Runs on one serialized executor, as Deadline does.
class Dial {
 public:
  // The limit starts now.
  Dial(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit);

  // Connects `socket` to `host` (without the brackets of an IPv6 literal) and
  // `port`. Gives the error of the last address tried, or of the resolve.
  Task<boost::system::error_code> connect(std::string_view host, std::uint16_t port);
  // No limit any more: the connection is made, and what the caller does
  // with the socket from now on has no time limit of this one.
  void finish() { deadline_.cancel(); }
  bool timed_out() const { return timed_out_; }

  asio::ip::tcp::socket socket;
  // IPv4 or IPv6: the protocol of the address connected to.
  asio::ip::tcp protocol = asio::ip::tcp::v4();

 private:
  asio::ip::tcp::resolver resolver_;
  bool timed_out_ = false;
  Deadline deadline_;
};

}  // namespace karvel_bridge::codesys_visu_proxy
