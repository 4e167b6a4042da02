// The WebSocket relay between a client and a server that are not ours (the
// `ws` package on Node.js, see testing/ws_peer/), through the proxy: both
// relays (frames passed through, and the engine for an upstream that
// compresses), the Close and Ping rules, the limits, and the upstream's
// failures.
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/testing/test_support.hpp"
#include "codesys_visu_proxy/testing/ws_peer.hpp"
#include "codesys_visu_proxy/websocket/websocket_settings.hpp"
#include "runtime/runtime.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

using namespace testing;

// The proxy on a loopback port, addressed by WebSocket URLs.
class Front : public testing::ServedProxy {
 public:
  // Connections spread over the runtime's workers, as in the service.
  Front(karvel::platform::Runtime& runtime, const std::string& proxy_target, ServerSettings settings = {},
        WebSocketSettings websocket = {})
      : ServedProxy(runtime.executor(), proxy_target, runtime.worker_executors(), settings, websocket) {}
  std::string url(std::string_view path = "/") const { return fmt::format("ws://127.0.0.1:{}{}", port(), path); }
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(std::filesystem::exists(testing::ws_peer_dir() / "node_modules" / "ws"))
        << "the ws package is missing: run scripts/install-deps.sh --test";
    testing::LogFile::get();  // every record from the start
  }
  karvel::platform::Runtime io_{3};
};

// The client's echo scenario through `front`: its result line and the
// upstream's events up to the Close.
std::pair<std::string, std::string> echo_through(const Front& front, EchoServer& upstream, std::string_view path,
                                                 std::string scenario = "echo") {
  NodePeer client({"client", front.url(path), std::move(scenario)});
  std::string result = client.read_line().value_or("no result");
  return {result, upstream.peer.read_until("\"event\":\"close\"")};
}

TEST_F(RelayTest, EchoesTextBinaryAndLargeMessagesAndForwardsTheCloseWithoutCode) {
  EchoServer upstream;
  Front front(io_, upstream.target());
  LogSince log;
  auto [result, events] = echo_through(front, upstream, "/webvisu/ws?x=1");
  EXPECT_THAT(result, HasSubstr("\"ok\":true"));
  // The handshake reached the upstream at the same path, `host` first and
  // set to the upstream, the browser's headers after it, unchanged.
  EXPECT_THAT(events, HasSubstr(fmt::format("\"url\":\"/webvisu/ws?x=1\",\"headers\":[\"host\",\"127.0.0.1:{}\"",
                                            upstream.port)));
  EXPECT_THAT(events, HasSubstr("\"x-probe\",\"relay-test\""));
  EXPECT_THAT(events, HasSubstr("\"cookie\",\"session=abc\""));
  EXPECT_THAT(events, Not(HasSubstr(fmt::format("\"Host\",\"127.0.0.1:{}\"", front.port()))));
  EXPECT_THAT(events, HasSubstr("\"text\":\"hello through the relay \u2713\""));
  EXPECT_THAT(events, HasSubstr("{\"event\":\"message\",\"binary\":true,\"length\":256}"));
  auto sha = result.substr(result.find("\"big_sha256\":\"") + 14, 64);
  EXPECT_THAT(events, HasSubstr(fmt::format("\"length\":10485760,\"sha256\":\"{}\"", sha)));
  // The client's Close 1000 "bye from client" arrives without code or reason.
  EXPECT_THAT(events, HasSubstr("{\"event\":\"close\",\"code\":1005,\"reason\":\"\"}"));
  // The client got its Close answered by the proxy's engine.
  EXPECT_THAT(result, HasSubstr("\"close\":{\"code\":1000"));

  std::string text = log.wait_for("WebSocket connection closed gracefully\n");
  const std::string closed = "TRACE karvel_bridge::codesys_visu_proxy::reverse_proxy: WebSocket connection closed gracefully\n";
  EXPECT_THAT(log.wait_for(closed + closed), HasSubstr(closed + closed));
  EXPECT_THAT(text, Not(HasSubstr("ERROR")));
}

// The number of times `needle` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++count;
  return count;
}

// A message far larger than what a relay hands on at once, in fragments with
// a Ping between them, each way, then a short text; on both relays. The
// client offers permessage-deflate (as browsers do): with the upstream that
// accepts it, the engine deflates and inflates on the upstream's side while
// the client's side stays uncompressed.
TEST_F(RelayTest, LargeMessagesWithPingsBetweenTheirFragmentsGoThroughWhole) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "upstream compresses" : "frames passed through");
    EchoServer upstream(compressed ? std::vector<std::string>{"deflate", "fragment"}
                                   : std::vector<std::string>{"fragment"});
    Front front(io_, upstream.target());
    LogSince log;
    auto [result, events] = echo_through(front, upstream, "/ws", "fragmented");
    // The client got its message back unchanged and its Ping answered twice.
    EXPECT_THAT(result, HasSubstr("\"ok\":true"));
    EXPECT_THAT(events, HasSubstr("\"Sec-WebSocket-Extensions\",\"permessage-deflate"));
    EXPECT_THAT(events, HasSubstr(compressed ? "\"extensions\":\"permessage-deflate" : "\"extensions\":\"\""));
    const std::size_t at = result.find("\"big_sha256\":\"");
    ASSERT_NE(at, std::string::npos) << result;
    EXPECT_THAT(events, HasSubstr(fmt::format("\"length\":10485760,\"sha256\":\"{}\"", result.substr(at + 14, 64))));
    EXPECT_THAT(events, HasSubstr("{\"event\":\"ping\",\"data\":\"mid-message\"}"));
    // The upstream's Ping between its fragments: answered by the proxy and
    // by the client.
    EXPECT_EQ(occurrences(events, "{\"event\":\"pong\",\"data\":\"mid-echo\"}"), 2u) << events;
    EXPECT_THAT(log.wait_for("WebSocket connection closed gracefully\n"), Not(HasSubstr("ERROR")));
  }
}

// 65 MiB of zeros, deflated by the upstream to a small frame: the engine
// stops inflating at the message limit and fails the upstream's side with
// 1009; the client never gets the message, and the connection ends.
TEST_F(RelayTest, InflatedMessageOverTheLimitIsRefused) {
  EchoServer upstream({"deflate"});
  Front front(io_, upstream.target());
  LogSince log;
  auto [result, events] = echo_through(front, upstream, "/ws", "bomb");
  EXPECT_THAT(result, HasSubstr("\"ok\":true"));
  EXPECT_THAT(result, HasSubstr("\"close\":{\"code\":1006"));
  EXPECT_THAT(events, HasSubstr("\"text\":\"bomb 68157440\""));
  EXPECT_THAT(events, HasSubstr("{\"event\":\"close\",\"code\":1009,"));
  EXPECT_THAT(log.wait_for("Upstream to client task failed: "),
              HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::reverse_proxy: Upstream to client task failed: "
                        "The WebSocket message exceeded the locally configured limit\n"));
}

TEST_F(RelayTest, PingIsAnsweredByTheProxyAndForwarded) {
  EchoServer upstream;
  Front front(io_, upstream.target());
  NodePeer client({"client", front.url("/ws"), "ping"});
  auto result = client.read_line();
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, HasSubstr("\"ok\":true"));
  EXPECT_THAT(*result, HasSubstr("\"pongs\":[\"probe-1\",\"probe-1\"]"));
  EXPECT_THAT(upstream.peer.read_until("\"event\":\"ping\""), HasSubstr("\"data\":\"probe-1\""));
}

TEST_F(RelayTest, UpstreamPingIsAnsweredByTheProxyAndForwarded) {
  // The proxy's own Pong to the upstream must be masked, as a client's
  // frames are, or the upstream would refuse it.
  EchoServer upstream({"ping"});
  Front front(io_, upstream.target());
  LogSince log;
  auto [result, events] = echo_through(front, upstream, "/ws", "echo-small");
  EXPECT_THAT(result, HasSubstr("\"ok\":true"));
  // The proxy's and the client's.
  EXPECT_EQ(occurrences(events, "{\"event\":\"pong\",\"data\":\"from-upstream\"}"), 2u) << events;
  EXPECT_THAT(events, Not(HasSubstr("\"event\":\"error\"")));
  EXPECT_THAT(log.wait_for("WebSocket connection closed gracefully\n"), Not(HasSubstr("ERROR")));
}

TEST_F(RelayTest, UpstreamDownGives101ThenADropWithoutClose) {
  // A port on which nothing listens.
  unsigned short port;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  Front front(io_, fmt::format("http://127.0.0.1:{}", port));
  LogSince log;
  NodePeer client({"client", front.url("/ws"), "dropped"});
  auto result = client.read_line();
  ASSERT_TRUE(result);
  // Opened (101), then closed without a Close frame: 1006.
  EXPECT_THAT(*result, HasSubstr("\"ok\":true"));
  EXPECT_THAT(*result, HasSubstr("\"close\":{\"code\":1006"));
  EXPECT_THAT(log.wait_for("WebSocket connection error: "),
              HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::reverse_proxy: WebSocket connection error: "
                        "Connection refused (os error 111)\n"));
}

TEST_F(RelayTest, SilentUpstreamTimesOut) {
  // Accepts TCP connections (the kernel does) but never answers.
  tcp::acceptor silent(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  WebSocketSettings limits;
  limits.upstream_timeout = 300ms;
  Front front(io_, fmt::format("http://127.0.0.1:{}", silent.local_endpoint().port()), {}, limits);
  LogSince log;
  NodePeer client({"client", front.url("/ws"), "dropped"});
  auto result = client.read_line();
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, HasSubstr("\"close\":{\"code\":1006"));
  auto closed_ms = std::stoi(result->substr(result->find("\"closed_ms\":") + 12));
  EXPECT_GE(closed_ms, limits.upstream_timeout.count());
  EXPECT_THAT(log.wait_for("WebSocket connection error: "),
              HasSubstr("WebSocket connection error: upstream WebSocket connect and handshake timed out after 300 ms\n"));
}

// A handshake request for /ws with these `upgrade` and `connection` values.
std::string handshake(std::string_view upgrade = "websocket", std::string_view connection = "Upgrade",
                      bool offer_compression = false) {
  return fmt::format(
      "GET /ws HTTP/1.1\r\nhost: x\r\nupgrade: {}\r\nconnection: {}\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n{}\r\n",
      upgrade, connection, offer_compression ? "sec-websocket-extensions: permessage-deflate\r\n" : "");
}

// Sends `bytes` to the proxy at once and returns all it answers until it
// closes the connection.
std::string exchange(unsigned short port, std::string_view bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;  // the proxy may close before it took all
  asio::write(socket, asio::buffer(bytes), ec);
  return testing::read_until_closed(socket);
}

// A masked frame header (mask key 0, so the payload goes as it is).
std::string frame_head(unsigned char first, std::uint64_t length) {
  std::string head{static_cast<char>(first)};
  int bytes = length < 126 ? 0 : length < 65536 ? 2 : 8;
  head.push_back(static_cast<char>(0x80 | (bytes == 0 ? length : bytes == 2 ? 126 : 127)));
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xff));
  return head + std::string(4, '\0');
}

// With both relays: frames passed through, and messages through the engine
// (the upstream accepts compression, which the client offered).
TEST_F(RelayTest, AnswersExactlyAndRefusesOversizedAndUnmaskedInput) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "upstream compresses" : "frames passed through");
    EchoServer upstream(compressed ? std::vector<std::string>{"deflate"} : std::vector<std::string>{});
    Front front(io_, upstream.target());
    struct Case {
      const char* name;
      std::string bytes;
      const char* error;
      std::string close;  // the Close the client gets before the connection ends
    };
    // A message of 4 frames of 16 MiB each (at the limit) and one more byte.
    std::string too_long = frame_head(0x02, 16u << 20) + std::string(16u << 20, 'm');
    for (int i = 0; i < 3; ++i) too_long += frame_head(0x00, 16u << 20) + std::string(16u << 20, 'm');
    too_long += frame_head(0x80, 1) + "m";
    const Case cases[] = {
        {"frame over 16 MiB", frame_head(0x82, (16u << 20) + 1), "WebSocket frame larger than the 16 MiB limit",
         "\x88\x02\x03\xf1"},
        {"unmasked frame", std::string("\x82\x02hi", 4), "The WebSocket frame was unmasked", "\x88\x02\x03\xea"},
        {"message over 64 MiB", too_long, "The WebSocket message exceeded the locally configured limit",
         "\x88\x02\x03\xf1"},
        {"text that is not UTF-8", frame_head(0x81, 2) + "\xff\xfe", "The WebSocket frame payload was not valid utf8",
         "\x88\x02\x03\xef"},
    };
    const std::string accepted =
        "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
        "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    for (const Case& c : cases) {
      LogSince log;
      std::string seen = exchange(front.port(), handshake("websocket", "Upgrade", compressed) + c.bytes);
      // The proxy's own answer: status 101 and exactly these three headers,
      // then a Close with the code that says what was wrong (1009 too big,
      // 1002 protocol error, 1007 not UTF-8), and nothing after it.
      EXPECT_TRUE(seen.starts_with(accepted)) << c.name << ": " << seen.substr(0, 300);
      EXPECT_EQ(seen.substr(std::min(seen.size(), accepted.size())), c.close) << c.name;
      EXPECT_THAT(log.wait_for("Client to upstream task failed: "),
                  HasSubstr(std::string("ERROR karvel_bridge::codesys_visu_proxy::reverse_proxy: Client to upstream "
                                        "task failed: ") +
                            c.error))
          << c.name;
    }
  }
}

// An upstream that answers the first connection's request with `answer`.
class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(std::string answer)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), thread_([this, answer] {
          boost::system::error_code ec;
          tcp::socket socket(io_);
          acceptor_.accept(socket, ec);
          if (ec) return;
          std::string request;
          asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
          asio::write(socket, asio::buffer(answer), ec);
        }) {}
  ~ScriptedUpstream() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends an accept still waiting
    thread_.join();
  }
  std::string target() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST_F(RelayTest, UpstreamHandshakeMustBeAValid101) {
  struct Case {
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n",
       "upstream answered the WebSocket handshake with status 404"},
      {"HTTP/1.1 101 Switching Protocols\r\nupgrade: h2c\r\nconnection: upgrade\r\n"
       "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "upstream answered the WebSocket handshake without upgrading the connection"},
      {"HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
       "sec-websocket-accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       "upstream answered the WebSocket handshake with a wrong sec-websocket-accept"},
  };
  for (const Case& c : cases) {
    ScriptedUpstream upstream(c.answer);
    Front front(io_, upstream.target());
    LogSince log;
    std::string seen = exchange(front.port(), handshake());
    // 101, then the connection ends without a Close frame.
    EXPECT_THAT(seen, ::testing::EndsWith("\r\n\r\n")) << c.error;
    EXPECT_THAT(log.wait_for("WebSocket connection error: "),
                HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::reverse_proxy: WebSocket connection error: " +
                          c.error + "\n"));
  }
}

TEST_F(RelayTest, TwoProtocolsInUpgradeGoUpstreamAsAPlainRequest) {
  EchoServer upstream;
  Front front(io_, upstream.target());
  std::string answer = exchange(front.port(), handshake("websocket, h2c", "Upgrade, close"));
  // A plain request carries no `upgrade` or `connection` upstream: the echo
  // server sees no upgrade at all and says so.
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 426 Upgrade Required\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nUpgrade Required"));
}

TEST_F(RelayTest, FailedUpgradeBecomesTheFallbackPage) {
  Front front(io_, "http://bad host:80");
  LogSince log;
  std::string answer = exchange(front.port(), handshake("websocket", "Upgrade, close"));
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(answer, HasSubstr("No CODESYS Visualization/WebVisu deployed"));
  EXPECT_THAT(log.text(), HasSubstr("Failed to handle WebSocket upgrade: invalid domain character\n"));
}

TEST_F(RelayTest, ConnectionsOutliveTheServersGracefulStop) {
  EchoServer upstream;
  auto front = std::make_unique<Front>(io_, upstream.target());
  NodePeer client({"client", front->url("/ws"), "hold"});
  auto ready = client.read_line();
  ASSERT_TRUE(ready);
  ASSERT_THAT(*ready, HasSubstr("\"ready\":true"));
  // The serve task ends while the WebSocket connection stays open...
  EXPECT_TRUE(front->stop(5s));
  front.reset();
  // ...and the connection still relays both ways.
  client.write_line("go");
  auto result = client.read_line();
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, HasSubstr("\"ok\":true"));
  EXPECT_THAT(upstream.peer.read_until("\"text\":\"after the stop\""), HasSubstr("after the stop"));
}

// The server's time limits are for connections that wait for a request: a
// relayed WebSocket connection that stays quiet for longer still relays.
TEST_F(RelayTest, ConnectionsOutliveTheServersTimeLimits) {
  EchoServer upstream;
  ServerSettings limits;
  limits.request_head_timeout = 200ms;
  limits.keep_alive_timeout = 300ms;
  Front front(io_, upstream.target(), limits);
  NodePeer client({"client", front.url("/ws"), "hold"});
  auto ready = client.read_line();
  ASSERT_TRUE(ready);
  ASSERT_THAT(*ready, HasSubstr("\"ready\":true"));
  // A plain keep-alive connection opened after the WebSocket one: once the
  // server has closed it, the WebSocket connection is older than both limits.
  std::string plain = exchange(front.port(), "GET /fallback HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_THAT(plain, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  client.write_line("go");
  auto result = client.read_line();
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, HasSubstr("\"ok\":true"));
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
