// The HTTP/1 head reader against a peer that sends given bytes in given
// pieces, then closes or stays: what it leaves in the buffer and which error
// it gives.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/http/http1_parser.hpp"
#include "codesys_visu_proxy/testing/test_support.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// One scripted exchange: what the peer sends, how it ends, and what the head read must give. A
// default `expected` means success. `left_in_buffer` is compared only then, so the failing rows
// leave it empty.
struct HeadCase {
  const char* name;
  std::vector<std::string> pieces;  // written one after the other, a pause between them
  bool close_after;                 // the peer closes after the last piece
  error_code expected;
  std::string left_in_buffer;       // after a complete head
};

// The read runs as a coroutine on the I/O thread while this thread plays the peer with blocking
// writes, so the pieces arrive during the read.
template <bool isRequest>
void run_case(const HeadCase& c) {
  SCOPED_TRACE(c.name);
  testing::IoThreads io(1);
  tcp::acceptor acceptor = testing::loopback_listener(io.executor());
  tcp::socket peer(io.io());
  peer.connect(acceptor.local_endpoint());
  tcp::socket socket = acceptor.accept();

  Http1Parser<isRequest> parser;
  // Small enough for a 300-byte field value to exceed it, yet well above the ordinary heads here,
  // the longest being 49 bytes.
  parser.header_limit(256);
  boost::beast::flat_buffer buffer;
  auto read = asio::co_spawn(io.executor(), read_head(socket, buffer, parser), asio::use_future);
  for (const std::string& piece : c.pieces) {
    asio::write(peer, asio::buffer(piece));
    // Gives the reader time to take each piece by itself; written back to back, they could reach
    // it in a single read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (c.close_after) peer.close();
  // Where the peer stays open, the read has to end on the bytes alone. The time limit turns a read
  // that keeps waiting into a failure.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const error_code ec = read.get();
  EXPECT_EQ(ec, c.expected) << ec.message();
  if (!ec) {
    EXPECT_TRUE(parser.is_header_done());
    EXPECT_EQ(std::string(static_cast<const char*>(buffer.data().data()), buffer.size()), c.left_in_buffer);
  }
}

TEST(Http1HeadReader, RequestHeads) {
  // 49 bytes: cut at 5 and 25, the pieces end after "GET /" and "host: "; its first 30 bytes stop
  // two letters into "content-length".
  const std::string head = "GET /a?b HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\n";
  const HeadCase cases[] = {
      {"whole head with its body behind it", {head + "abc"}, false, {}, "abc"},
      {"head in three pieces", {head.substr(0, 5), head.substr(5, 20), head.substr(25)}, false, {}, ""},
      {"closed before a byte", {}, true, http::error::end_of_stream, ""},
      {"closed within the head", {head.substr(0, 30)}, true, http::error::partial_message, ""},
      {"head over the limit", {"GET / HTTP/1.1\r\nx: " + std::string(300, 'a') + "\r\n\r\n"}, false,
       http::error::header_limit, ""},
      {"not HTTP", {"NOT HTTP AT ALL\r\n\r\n"}, false, http::error::bad_version, ""},
  };
  for (const HeadCase& c : cases) run_case<true>(c);
}

TEST(Http1HeadReader, ResponseHeadLeavesTheBodyAndTheNextAnswer) {
  // Although the head declares two body bytes, "hi" must stay in the buffer along with the next
  // status line, for the body read to take.
  const HeadCase c{"answer and the start of another",
                   {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhiHTTP/1.1 204 No Content\r\n"},
                   false,
                   {},
                   "hiHTTP/1.1 204 No Content\r\n"};
  run_case<false>(c);
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
