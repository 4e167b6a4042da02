// Load tool of the WebSocket relay benchmark.
//
//   ws_load echo
//     WebSocket echo server on 127.0.0.1, port chosen by the kernel; prints
//     the port on its first line and serves until killed.
//   ws_load load URL CONNECTIONS SECONDS SIZE
//     CONNECTIONS clients on URL (ws://host:port/path), each sending one
//     binary message of SIZE bytes and waiting for its echo, again and again
//     for SECONDS; prints the messages echoed per second over all of them.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// Serves one connection until the handshake, a read or a write reports an error. Errors arrive as
// values through as_tuple, so a client that closes simply ends the loop instead of throwing.
asio::awaitable<void> echo_session(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(socket));
  // 64 << 20 is 67108864 bytes (64 MiB); a larger message makes the read fail, which ends the
  // session.
  ws.read_message_max(64 << 20);
  auto [ec] = co_await ws.async_accept(asio::as_tuple(use_awaitable));
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
    if (read_ec) co_return;
    // Answers in the kind received, so a binary message comes back as binary.
    ws.text(ws.got_text());
    auto [write_ec, written] = co_await ws.async_write(buffer.data(), asio::as_tuple(use_awaitable));
    if (write_ec) co_return;
    // async_read appends to the buffer, so without this the next echo would repeat the earlier
    // messages.
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> echo_listen(tcp::acceptor& acceptor) {
  for (;;) {
    // Accepting onto a new strand keeps each session's handlers from running at the same time,
    // though several threads run the context.
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_awaitable);
    // Fetched before the move below, because the order in which call arguments are evaluated is
    // unspecified.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, echo_session(std::move(socket)), asio::detached);
  }
}

int run_echo() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 let the kernel choose, so the real port is read back from the bound acceptor. The flush
  // matters when stdout is a pipe, where the line would otherwise stay buffered while the server
  // runs.
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(io, echo_listen(acceptor), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 1; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  return 0;
}

struct Url {
  std::string host, port, path;
};

Url parse(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  std::string authority = rest.substr(0, rest.find('/'));
  std::string path = rest.find('/') == std::string::npos ? "/" : rest.substr(rest.find('/'));
  auto colon = authority.rfind(':');
  return {authority.substr(0, colon), authority.substr(colon + 1), path};
}

// Takes the URL by value because the coroutine outlives the caller's temporary. The two counters
// are references into run_load, which returns only after the context has run out of work.
asio::awaitable<void> client(Url url, std::size_t size, std::chrono::steady_clock::time_point end,
                             std::atomic<std::uint64_t>& echoed, std::atomic<int>& failures) {
  auto ex = co_await asio::this_coro::executor;
  try {
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(url.host, url.port, use_awaitable);
    websocket::stream<tcp::socket> ws(ex);
    co_await asio::async_connect(ws.next_layer(), endpoints, use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    co_await ws.async_handshake(url.host + ":" + url.port, url.path, use_awaitable);
    ws.binary(true);
    std::string payload(size, 'x');
    beast::flat_buffer buffer;
    std::uint64_t count = 0;
    // The deadline is checked only between round trips, so one already started is finished and
    // counted.
    while (std::chrono::steady_clock::now() < end) {
      co_await ws.async_write(asio::buffer(payload), use_awaitable);
      co_await ws.async_read(buffer, use_awaitable);
      if (buffer.size() != size) throw std::runtime_error("echo of the wrong size");
      buffer.consume(buffer.size());
      ++count;
    }
    // Added once after the loop, so round trips don't contend for the shared counter; a client
    // that fails earlier contributes no echoes, only a failure.
    echoed += count;
    co_await ws.async_close(websocket::close_code::normal, use_awaitable);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client failed: %s\n", e.what());
    ++failures;
  }
}

int run_load(const std::string& url, int connections, double seconds, std::size_t size) {
  asio::io_context io;
  std::atomic<std::uint64_t> echoed{0};
  std::atomic<int> failures{0};
  // The clock starts before the clients connect, so connecting, handshakes and closing are part of
  // the elapsed time that divides the total.
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < connections; ++i) {
    asio::co_spawn(asio::make_strand(io), client(parse(url), size, end, echoed, failures), asio::detached);
  }
  std::vector<std::thread> threads;
  // At most four threads, this one included: 2 connections start one extra thread, 10 start three.
  int workers = std::min(connections, 4);
  for (int i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  // Returns once every client has finished; they were all spawned beforehand, so the context has
  // work from the start.
  io.run();
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 50000 echoes in 2.5 seconds print 20000.
  std::printf("%.0f\n", static_cast<double>(echoed.load()) / elapsed);
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "echo") return run_echo();
  if (args.size() == 5 && args[0] == "load") {
    return run_load(args[1], std::atoi(args[2].c_str()), std::atof(args[3].c_str()),
                    static_cast<std::size_t>(std::atol(args[4].c_str())));
  }
  std::fprintf(stderr, "usage: ws_load echo | ws_load load URL CONNECTIONS SECONDS SIZE\n");
  return 2;
}
