// The proxy end to end: curl (HTTP/1.0, HTTP/1.1, HTTP/2 with prior
// knowledge) against the server, router and reverse proxy, with a small
// upstream of the test's own.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/codesys_visu_proxy.hpp"
#include "codesys_visu_proxy/fallback/fallback.hpp"
#include "codesys_visu_proxy/server/http_server.hpp"
#include "codesys_visu_proxy/testing/test_support.hpp"
#include "codesys_visu_proxy/testing/test_upstream.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::curl;
using testing::CurlAnswer;
using testing::IoThreads;
using testing::LogFile;
using testing::Proxy;
using testing::TestUpstream;

const std::string kPage(INDEX_HTML.begin(), INDEX_HTML.end());

// A loopback port with nothing listening on it.
unsigned short closed_port() {
  IoThreads io(1);
  auto acceptor = testing::loopback_listener(io.executor());
  return acceptor.local_endpoint().port();
}

const char* const kProtocols[] = {"--http1.0", "--http1.1", "--http2-prior-knowledge"};

TEST(ProxyFallbackRoutes, ServeTheTreeOverEveryProtocol) {
  Proxy proxy(closed_port());
  struct Case {
    std::string path;
    unsigned status;
    std::string type;  // "" for none
    std::size_t size;
  };
  const Case cases[] = {
      {"/fallback", 200, "text/html; charset=utf-8", 550},
      {"/fallback/index.html", 200, "text/html", 550},
      {"/fallback/assets/styles/style.css", 200, "text/css", 918},
      {"/fallback/favicon.ico", 200, "image/x-icon", 1150},
      {"/fallback/assets/fonts/Cabin-VariableFont_wdth,wght.ttf", 200, "font/ttf", 153656},
      {"/fallback/assets/fonts/Cabin-VariableFont_wdth%2Cwght.ttf", 200, "font/ttf", 153656},
      {"/fallback/assets//styles/style.css", 200, "text/css", 918},
      {"/fallback/index.html/", 200, "text/html", 550},
      {"/fallback/assets", 404, "", 0},
      {"/fallback/assets/fonts", 404, "", 0},
      {"/fallback/INDEX.HTML", 404, "", 0},
      {"/fallback/%2E/index.html", 404, "", 0},
      {"/fallback/assets/%2E%2E/index.html", 404, "", 0},
      {"/fallback//index.html", 404, "", 0},
  };
  for (const char* protocol : kProtocols) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(protocol) + " " + c.path);
      CurlAnswer a = curl(std::string(protocol) + " --path-as-is", proxy.url(c.path));
      ASSERT_EQ(a.exit_code, 0);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.header("content-type"), c.type);
      EXPECT_EQ(a.header("content-length"), std::to_string(c.size));
      EXPECT_EQ(a.body.size(), c.size);
    }
  }
  EXPECT_EQ(curl("", proxy.url("/fallback")).body, kPage);
}

TEST(ProxyFallbackRoutes, MethodsAndInvalidPaths) {
  Proxy proxy(closed_port());
  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    // (That no body follows is checked on the raw HTTP/1 connection below.)
    CurlAnswer head = curl(std::string(protocol) + " -I -o /dev/null", proxy.url("/fallback/favicon.ico"));
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-type"), "image/x-icon");
    EXPECT_EQ(head.header("content-length"), "1150");

    for (const char* path : {"/fallback", "/fallback/index.html"}) {
      CurlAnswer post = curl(std::string(protocol) + " -X POST -d x=1", proxy.url(path));
      EXPECT_EQ(post.status, 405u) << path;
      EXPECT_EQ(post.header("allow"), "GET,HEAD");
      EXPECT_EQ(post.header("content-length"), "0");
      EXPECT_EQ(post.body, "");
    }

    CurlAnswer invalid = curl(protocol, proxy.url("/fallback/%FF"));
    EXPECT_EQ(invalid.status, 400u);
    EXPECT_EQ(invalid.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_THAT(invalid.body, ::testing::StartsWith("Invalid URL: "));
    EXPECT_THAT(invalid.body, HasSubstr("`path`"));
  }
  EXPECT_THAT(LogFile::get().contents(), HasSubstr("rejecting request status=400"));
}

TEST(ProxyForwarding, UpstreamDownAnswersThePage) {
  Proxy proxy(closed_port());
  for (const char* protocol : kProtocols) {
    for (const char* path : {"/", "/webvisu.htm?x=1", "/fallback/", "/fallbackx", "/a/b/c"}) {
      SCOPED_TRACE(std::string(protocol) + " " + path);
      CurlAnswer a = curl(protocol, proxy.url(path));
      EXPECT_EQ(a.status, 200u);
      EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(a.header("content-length"), "550");
      EXPECT_EQ(a.body, kPage);
    }
    CurlAnswer post = curl(std::string(protocol) + " -X POST -d a=b", proxy.url("/fallback/"));
    EXPECT_EQ(post.status, 200u);
    EXPECT_EQ(post.body, kPage);
  }
  EXPECT_THAT(LogFile::get().contents(), HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::reverse_proxy: "
                                                   "Proxy error occurred err=client error (Connect)"));
}

TEST(ProxyForwarding, UpstreamSeesPathQueryAndHeaders) {
  TestUpstream upstream;
  Proxy proxy(upstream.port());
  const std::string host = "host: 127.0.0.1:" + std::to_string(upstream.port()) + "\n";
  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    CurlAnswer a = curl(std::string(protocol) +
                            " -H 'Cookie: session=abc' -H 'Authorization: Basic dTpw' -H 'X-Custom: one'"
                            " -H 'X-Custom: two'",
                        proxy.url("/echo/webvisu.htm?x=1&y=%41"));
    ASSERT_EQ(a.status, 200u);
    // HTTP/2 carries header names in lower case; compare the names so.
    for (std::size_t line = a.body.find('\n') + 1; line < a.body.size(); line = a.body.find('\n', line) + 1) {
      for (std::size_t i = line; i < a.body.size() && a.body[i] != ':' && a.body[i] != '\n'; ++i) {
        a.body[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(a.body[i])));
      }
      if (a.body.find('\n', line) == std::string::npos) break;
    }
    // Always HTTP/1.1 upstream, the query untouched, the client's host
    // replaced by the target's authority, every other header as sent.
    EXPECT_THAT(a.body, ::testing::StartsWith("GET /echo/webvisu.htm?x=1&y=%41 HTTP/1.1\n"));
    EXPECT_THAT(a.body, HasSubstr(host));
    EXPECT_THAT(a.body, Not(HasSubstr("host: 127.0.0.1:" + std::to_string(proxy.port()))));
    EXPECT_EQ(a.body.find("host: "), a.body.rfind("host: "));  // only one host
    EXPECT_THAT(a.body, HasSubstr("cookie: session=abc\n"));
    EXPECT_THAT(a.body, HasSubstr("authorization: Basic dTpw\n"));
    EXPECT_THAT(a.body, HasSubstr("x-custom: one\nx-custom: two\n"));
    EXPECT_THAT(a.body, HasSubstr("body-bytes: 0\n"));

    CurlAnswer root = curl(protocol, proxy.url("/"));
    EXPECT_THAT(root.body, ::testing::StartsWith("GET / HTTP/1.1\n"));
    CurlAnswer slash = curl(std::string(protocol) + " -X POST -d hello=world", proxy.url("/fallback/"));
    EXPECT_THAT(slash.body, ::testing::StartsWith("POST /fallback/ HTTP/1.1\n"));
    EXPECT_THAT(slash.body, HasSubstr("body-bytes: 11\n"));
  }
  // The dumps hide credentials.
  std::string log = LogFile::get().contents();
  EXPECT_THAT(log, HasSubstr("Original headers headers="));
  EXPECT_THAT(log, HasSubstr("Forwarding headers forwarded_headers="));
  EXPECT_THAT(log, HasSubstr("\"cookie\": \"Sensitive\""));
  EXPECT_THAT(log, Not(HasSubstr("session=abc")));
  EXPECT_THAT(log, Not(HasSubstr("dTpw")));
  EXPECT_THAT(log, HasSubstr("Proxying request method=GET uri=/echo/webvisu.htm?x=1&y=%41"));
}

TEST(ProxyForwarding, ServerErrorsBecomeThePageOthersPassThrough) {
  TestUpstream upstream;
  Proxy proxy(upstream.port());
  for (const char* protocol : kProtocols) {
    SCOPED_TRACE(protocol);
    for (const char* path : {"/status/500", "/status/502", "/status/503", "/status/504"}) {
      CurlAnswer a = curl(protocol, proxy.url(path));
      EXPECT_EQ(a.status, 200u) << path;
      EXPECT_EQ(a.body, kPage);
      EXPECT_EQ(a.header("set-cookie"), "");
      EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
    }
    for (unsigned status : {501u, 404u, 401u}) {
      CurlAnswer a = curl(protocol, proxy.url("/status/" + std::to_string(status)));
      EXPECT_EQ(a.status, status);
      EXPECT_EQ(a.body, "status " + std::to_string(status));
      EXPECT_EQ(a.header("content-type"), "text/plain");
      EXPECT_EQ(std::count_if(a.headers.begin(), a.headers.end(), [](const Header& h) { return h.name == "set-cookie"; }),
                2);
    }
  }
  std::string log = LogFile::get().contents();
  EXPECT_THAT(log, HasSubstr("\"set-cookie\": \"Sensitive\""));
  EXPECT_THAT(log, Not(HasSubstr("a=1")));  // the cookie of the capitalised field name
}

// Bodies framed by length, by chunks and by the upstream closing, to every
// kind of client; a body cut short upstream is never passed off as whole.
TEST(ProxyForwarding, EveryBodyFramingReachesEveryClientWhole) {
  TestUpstream upstream;
  Proxy proxy(upstream.port());
  for (const char* protocol : kProtocols) {
    for (const char* path : {"/download/300000", "/length/300000", "/until-close/300000", "/echo/x"}) {
      SCOPED_TRACE(std::string(protocol) + " " + path);
      auto r = testing::run_command(std::string("curl -s -S --max-time 20 ") + protocol +
                                    " -o /dev/null -w '%{http_code} %{size_download}' '" + proxy.url(path) + "'");
      EXPECT_EQ(r.status, 0);  // ended by the proxy, not by curl's time limit
      std::size_t expected = std::string_view(path) == "/echo/x" ? 0 : 300000;
      if (expected == 0) {
        EXPECT_THAT(r.out, ::testing::StartsWith("200 "));
      } else {
        EXPECT_EQ(r.out, "200 " + std::to_string(expected));
      }
    }
    SCOPED_TRACE(std::string(protocol) + " /short/300000");
    auto cut = testing::run_command(std::string("curl -s --max-time 20 ") + protocol + " -o /dev/null -w '%{http_code}' '" +
                                    proxy.url("/short/300000") + "'");
    EXPECT_NE(cut.status, 0);  // curl saw the answer end early
    EXPECT_NE(cut.status, 28);  // and not through its own time limit
    EXPECT_EQ(cut.out, "200");
  }
}

TEST(ProxyForwarding, ReusesPooledUpstreamConnections) {
  TestUpstream upstream;
  Proxy proxy(upstream.port());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(curl("", proxy.url("/echo")).status, 200u);
  EXPECT_EQ(upstream.connections_accepted(), 1);
  // The upstream closed its connection after /close: the next request opens
  // a new one and succeeds.
  EXPECT_EQ(curl("", proxy.url("/close")).body, "bye");
  EXPECT_EQ(curl("", proxy.url("/echo")).status, 200u);
  EXPECT_EQ(upstream.connections_accepted(), 2);
}

// 64 MiB each way through the proxy; the process' resident memory grows by
// far less than the body.
TEST(ProxyStreaming, LargeBodiesStreamWithFlatMemory) {
  TestUpstream upstream;
  Proxy proxy(upstream.port());
  constexpr long long kSize = 64LL * 1024 * 1024;
  char upload[] = "/tmp/karvel-upload-XXXXXX";
  int fd = ::mkstemp(upload);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ::close(fd);
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    long before = testing::resident_kib();
    auto down = testing::run_command(std::string("curl -s -S --max-time 60 ") + protocol +
                                     " -o /dev/null -w '%{http_code} %{size_download}' '" +
                                     proxy.url("/download/" + std::to_string(kSize)) + "'");
    EXPECT_EQ(down.out, "200 " + std::to_string(kSize));
    long long received_before = upstream.body_bytes_received();
    auto up = testing::run_command(std::string("curl -s -S --max-time 60 ") + protocol + " -T " + upload +
                                   " -X POST '" + proxy.url("/echo/upload") + "'");
    EXPECT_THAT(up.out, HasSubstr("body-bytes: " + std::to_string(kSize) + "\n"));
    EXPECT_EQ(upstream.body_bytes_received() - received_before, kSize);
    long growth_kib = testing::resident_kib() - before;
    std::printf("%s: resident memory grew by %ld KiB over 2 x 64 MiB\n", protocol, growth_kib);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(growth_kib, 16 * 1024);  // sanitizers hold freed memory back, so only without them
#endif
  }
  ::unlink(upload);
}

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

TEST(ProxyServer, SuccessAnswerToConnectGoesOutWithoutBody) {
  TestUpstream upstream;  // answers the forwarded CONNECT with a 200 and a body
  Proxy proxy(upstream.port());
  IoThreads io(1);
  asio::ip::tcp::socket s(io.io());
  s.connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
  asio::write(s, asio::buffer(std::string("CONNECT plc.local:443 HTTP/1.1\r\nhost: plc.local:443\r\n\r\n")));
  std::string answer = testing::read_until_closed(s);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, Not(HasSubstr("content-length")));
  EXPECT_TRUE(answer.ends_with("\r\n\r\n"));
  EXPECT_THAT(LogFile::get().contents(), HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::router: "
                                                   "response to CONNECT with nonempty body\n"));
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

TEST(ProxyServe, LogsWhereItListens) {
  Proxy proxy(65530);
  // The line comes from the serve task; a request served proves it started.
  EXPECT_EQ(curl("", proxy.url("/fallback")).status, 200u);
  EXPECT_THAT(LogFile::get().contents(),
              HasSubstr(" INFO karvel_bridge::codesys_visu_proxy: Proxy listening on http://127.0.0.1:" +
                        std::to_string(proxy.port()) + ", proxying to http://127.0.0.1:65530\n"));
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
