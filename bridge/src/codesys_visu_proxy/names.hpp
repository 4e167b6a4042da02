// The short names the proxy's code uses for the libraries it is built on,
// defined once for every file of the proxy.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/task.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using karvel::platform::Task;

}  // namespace karvel_bridge::codesys_visu_proxy
