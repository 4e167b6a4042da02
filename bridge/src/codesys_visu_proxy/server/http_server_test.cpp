// The proxy's server under the whole proxy or a handler of the test's own:
// the graceful stop, clients that misbehave or leave, accept errors, the end
// of a streamed body of declared length, keep-alive and pipelining.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/server/http_server.hpp"
#include "codesys_visu_proxy/testing/test_support.hpp"
#include "codesys_visu_proxy/testing/test_upstream.hpp"
#include "runtime/cancel_token.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

using namespace testing;

TEST(ProxyGracefulStop, FinishesAStreamingAnswer) {
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    TestUpstream upstream;
    auto proxy = std::make_unique<Proxy>(upstream.port());
    testing::LogSince log;
    // 20 pieces of 1,000 bytes, one every 100 ms.
    auto download = std::async(std::launch::async, [&] {
      return testing::run_command(std::string("curl -s -S --max-time 20 ") + protocol +
                                  " -o /dev/null -w '%{http_code} %{size_download}' '" + proxy->url("/slow/20") + "'");
    });
    log.wait_for("Received response status=200");  // the answer streams
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(proxy->stop());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(download.get().out, "200 20000");
    EXPECT_GT(took, 500ms);  // it waited for the answer
    // Nothing is accepted any more.
    EXPECT_NE(curl("", proxy->url("/fallback")).exit_code, 0);
  }
  // On HTTP/2 the client is told by GOAWAY, and the stream still ends whole.
  {
    TestUpstream upstream;
    Proxy proxy(upstream.port());
    testing::LogSince log;
    auto download = std::async(std::launch::async, [&] {
      return testing::run_command("nghttp -nv '" + proxy.url("/slow/20") + "'").out;
    });
    log.wait_for("Received response status=200");
    ASSERT_TRUE(proxy.stop());
    std::string frames = download.get();
    EXPECT_THAT(frames, HasSubstr("recv GOAWAY frame"));
    EXPECT_THAT(frames, HasSubstr("error_code=NO_ERROR"));
    std::size_t received = 0;
    for (std::size_t at = frames.find("recv DATA frame <length="); at != std::string::npos;
         at = frames.find("recv DATA frame <length=", at + 1)) {
      received += std::stoul(frames.substr(at + 24));
    }
    EXPECT_EQ(received, 20000u);
    EXPECT_LT(frames.find("recv GOAWAY frame"), frames.rfind("; END_STREAM"));
  }
  std::string log = LogFile::get().contents();
  EXPECT_THAT(log, HasSubstr("received graceful shutdown signal. Telling tasks to shutdown"));
  EXPECT_THAT(log, HasSubstr("signal received in task, starting graceful shutdown"));
  EXPECT_THAT(log, HasSubstr("waiting for 1 task(s) to finish"));
}

TEST(ProxyGracefulStop, ClosesIdleConnectionsAtOnce) {
  Proxy proxy(closed_port());
  IoThreads io(1);
  asio::ip::tcp::socket idle(io.io());
  idle.connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
  std::string request = "GET /fallback HTTP/1.1\r\nhost: x\r\n\r\n";
  asio::write(idle, asio::buffer(request));
  std::string answer(4096, '\0');
  std::size_t n = idle.read_some(asio::buffer(answer));
  EXPECT_THAT(answer.substr(0, n), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(proxy.stop(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  boost::system::error_code ec;
  idle.read_some(asio::buffer(answer), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(ProxyServer, BadClientsEndOnlyTheirOwnConnection) {
  Proxy proxy(closed_port());
  IoThreads io(1);
  auto exchange = [&](const std::string& bytes) {
    asio::ip::tcp::socket s(io.io());
    s.connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
    asio::write(s, asio::buffer(bytes));
    return testing::read_until_closed(s);
  };
  EXPECT_THAT(exchange("NOT HTTP AT ALL\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_THAT(exchange("GET /fallback HTTP/1.1\r\nx-big: " + std::string(100000, 'a') + "\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 431 "));
  // A client that sends half a head and vanishes, and one that stays silent.
  {
    asio::ip::tcp::socket s(io.io());
    s.connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
    asio::write(s, asio::buffer(std::string("GET /fallback HTTP/1.1\r\nhos")));
  }
  asio::ip::tcp::socket silent(io.io());
  silent.connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
  // Garbage after the HTTP/2 preface.
  exchange(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xff'));
  for (const char* protocol : kProtocols) {
    EXPECT_EQ(curl(protocol, proxy.url("/fallback")).status, 200u) << protocol;
  }
}

TEST(ProxyServer, ClientThatLeavesMidAnswerDropsItsUpstreamConnection) {
  TestUpstream upstream;
  Proxy proxy(upstream.port());
  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    // curl gives up after 300 ms of an answer that takes 2 s; the proxy
    // closes the upstream connection that carried it.
    const int ended = upstream.connections_ended();
    EXPECT_EQ(curl(std::string(protocol) + " --max-time 0.3", proxy.url("/slow/20")).exit_code, 28);
    EXPECT_TRUE(karvel::test_support::eventually([&] { return upstream.connections_ended() == ended + 1; }));
    int before = upstream.connections_accepted();
    // The half-read upstream connection is not reused: the next answer is
    // whole and comes over a new connection.
    CurlAnswer next = curl(protocol, proxy.url("/echo/next"));
    EXPECT_THAT(next.body, ::testing::StartsWith("GET /echo/next HTTP/1.1\n"));
    EXPECT_EQ(upstream.connections_accepted(), before + 1);
  }
}

// With no file descriptor left, accepting fails: the server logs the error,
// pauses for a second and then accepts the waiting connection.
TEST(ProxyServer, AcceptErrorIsLoggedAndRetriedAfterASecond) {
#ifdef KARVEL_UBSAN
  GTEST_SKIP() << "takes every descriptor, which the undefined-behaviour checker needs for its type checks";
#endif
  Proxy proxy(closed_port());
  IoThreads io(1);
  asio::ip::tcp::socket client(io.io());
  client.open(asio::ip::tcp::v4());  // its descriptor exists before the limit
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // take the free numbers below the limit too
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  testing::LogSince log;
  auto started = std::chrono::steady_clock::now();
  client.connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
  log.wait_for("accept error: ");
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  asio::write(client, asio::buffer(std::string("GET /fallback HTTP/1.0\r\n\r\n")));
  std::string answer = testing::read_until_closed(client);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_THAT(LogFile::get().contents(), HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::server: accept error: "
                                                   "Too many open files (os error 24)\n"));
}

// A streamed body that would give more than the five bytes its answer
// declares; it counts how often it is asked.
class OverlongBody final : public BodyReader {
 public:
  explicit OverlongBody(std::atomic<int>& reads) : reads_(reads) {}
  Task<std::size_t> read_some(asio::mutable_buffer out) override {
    ++reads_;
    std::string_view piece = pieces_[std::min<std::size_t>(next_++, 2)];
    std::size_t n = std::min(out.size(), piece.size());
    std::memcpy(out.data(), piece.data(), n);
    co_return n;
  }

 private:
  std::atomic<int>& reads_;
  std::size_t next_ = 0;
  static constexpr std::string_view pieces_[3] = {"hello", "EXTRA", ""};
};

// The server ends a streamed body of declared length with its last declared
// byte, without asking the body for more: on every protocol the client gets
// exactly the declared bytes, and a kept-alive HTTP/1.1 connection carries
// the next answer right after them.
TEST(ProxyServer, StreamedBodyEndsAtItsDeclaredLength) {
  IoThreads io(2);
  std::atomic<int> reads{0};
  Handler handler = [&reads](Request&) -> Task<Response> {
    Response response;
    response.headers.push_back({"content-length", "5"});
    response.body = Body::stream(std::make_unique<OverlongBody>(reads));
    co_return response;
  };
  HttpServer server(testing::loopback_listener(io.executor()), handler);
  const unsigned short port = server.local_endpoint().port();
  karvel::platform::CancelToken token;
  std::promise<void> ended;
  asio::co_spawn(io.executor(), server.serve([token]() -> Task<void> { co_await token.cancelled(); }),
                 [&ended](std::exception_ptr) { ended.set_value(); });

  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    reads = 0;
    CurlAnswer answer = curl(protocol, "http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(answer.exit_code, 0);
    EXPECT_EQ(answer.body, "hello");
    EXPECT_EQ(reads.load(), 1);
  }

  asio::ip::tcp::socket s(io.io());
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nhost: x\r\n\r\n"
                                          "GET /b HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")));
  std::string all = testing::read_until_closed(s);
  const std::size_t first_end = all.find("\r\n\r\n") + 4;
  EXPECT_EQ(all.substr(first_end, 5), "hello");
  EXPECT_TRUE(all.substr(first_end + 5).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(all.ends_with("\r\n\r\nhello"));
  EXPECT_EQ(all.find("EXTRA"), std::string::npos);

  token.cancel();
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

TEST(ProxyServer, KeepAliveAndPipelinedRequestsOnHttp1) {
  Proxy proxy(closed_port());
  IoThreads io(1);
  asio::ip::tcp::socket s(io.io());
  s.connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
  std::string two = "GET /fallback/favicon.ico HTTP/1.1\r\nhost: x\r\n\r\nHEAD /fallback HTTP/1.0\r\n\r\n";
  asio::write(s, asio::buffer(two));
  std::string all = testing::read_until_closed(s);
  // The first answer with its 1,150 bytes, then the HEAD answer in
  // HTTP/1.0 without body, after which the server closed the connection.
  auto second = all.find("HTTP/1.0 200 OK\r\n");
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(second, all.find("\r\n\r\n") + 4 + 1150);
  EXPECT_THAT(all.substr(second), HasSubstr("content-length: 550\r\n"));
  EXPECT_TRUE(all.ends_with("\r\n\r\n"));
}
}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
