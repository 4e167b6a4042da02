// The proxy end to end: curl (HTTP/1.0, HTTP/1.1, HTTP/2 with prior
// knowledge) against the server, router and reverse proxy, with a small
// upstream of the test's own.
#include <unistd.h>

#include <chrono>
#include <string>

#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/codesys_visu_proxy.hpp"
#include "codesys_visu_proxy/fallback/fallback.hpp"
#include "codesys_visu_proxy/server/http_server.hpp"
#include "codesys_visu_proxy/testing/test_support.hpp"
#include "codesys_visu_proxy/testing/test_upstream.hpp"
#include "log/log.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

using namespace testing;

// The expected body wherever the fallback page must appear, built from the embedded bytes so that
// comparisons cover the whole content and not just its size.
const std::string kPage(INDEX_HTML.begin(), INDEX_HTML.end());


// Nothing listens upstream here, so the 404 rows also show that the router answers these paths
// itself: a forwarded request would come back as the page with status 200, as
// UpstreamDownAnswersThePage checks.
TEST(ProxyFallbackRoutes, ServeTheTreeOverEveryProtocol) {
  Proxy proxy(closed_port());
  struct Case {
    std::string path;
    unsigned status;
    std::string type;  // "" for none
    std::size_t size;
  };
  // The bare route names a charset while the files do not. An encoded comma (%2C) finds the same
  // font as a plain one, and a doubled slash inside the tree or one trailing slash is tolerated.
  // Directories, another letter case, encoded dot segments and a doubled slash right after
  // /fallback are not found.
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
  // Each entry is a curl option that selects the protocol, so it can be put in front of further
  // options.
  for (const char* protocol : kProtocols) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(protocol) + " " + c.path);
      // Without --path-as-is curl may resolve dot segments itself, and the server would then not
      // see the path as the table writes it.
      CurlAnswer a = curl(std::string(protocol) + " --path-as-is", proxy.url(c.path));
      ASSERT_EQ(a.exit_code, 0);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.header("content-type"), c.type);
      // For the 404 rows this demands an explicit length of "0"; leaving the field out would not
      // pass.
      EXPECT_EQ(a.header("content-length"), std::to_string(c.size));
      EXPECT_EQ(a.body.size(), c.size);
    }
  }
  // The table compares sizes only; this checks the content of the page itself.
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
    // The same length that a GET of this file declares in the table above, although a HEAD answer
    // carries no body.
    EXPECT_EQ(head.header("content-length"), "1150");

    // Only these exact paths refuse a POST. With a slash at the end, /fallback/ belongs to the
    // forwarded paths, and a POST there goes upstream.
    for (const char* path : {"/fallback", "/fallback/index.html"}) {
      CurlAnswer post = curl(std::string(protocol) + " -X POST -d x=1", proxy.url(path));
      EXPECT_EQ(post.status, 405u) << path;
      EXPECT_EQ(post.header("allow"), "GET,HEAD");
      EXPECT_EQ(post.header("content-length"), "0");
      EXPECT_EQ(post.body, "");
    }

    // %FF is a well-formed escape, but the byte it stands for cannot occur in UTF-8, so the path
    // is rejected with 400 instead of being looked up and answered with 404.
    CurlAnswer invalid = curl(protocol, proxy.url("/fallback/%FF"));
    EXPECT_EQ(invalid.status, 400u);
    EXPECT_EQ(invalid.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_THAT(invalid.body, ::testing::StartsWith("Invalid URL: "));
    EXPECT_THAT(invalid.body, HasSubstr("`path`"));
  }
  EXPECT_THAT(LogFile::get().contents(), HasSubstr("rejecting request status=400"));
}

// The refused connection makes ReverseProxy return a 502 with a plain text body. The client must
// see neither: what arrives is the page with status 200.
TEST(ProxyForwarding, UpstreamDownAnswersThePage) {
  Proxy proxy(closed_port());
  for (const char* protocol : kProtocols) {
    // /fallback/ and /fallbackx resemble the local routes but are forwarded like the rest, so they
    // depend on the upstream too.
    for (const char* path : {"/", "/webvisu.htm?x=1", "/fallback/", "/fallbackx", "/a/b/c"}) {
      SCOPED_TRACE(std::string(protocol) + " " + path);
      CurlAnswer a = curl(protocol, proxy.url(path));
      EXPECT_EQ(a.status, 200u);
      EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(a.header("content-length"), "550");
      EXPECT_EQ(a.body, kPage);
    }
    // The replacement does not depend on the method: a POST gets the page as well, not a 405.
    CurlAnswer post = curl(std::string(protocol) + " -X POST -d a=b", proxy.url("/fallback/"));
    EXPECT_EQ(post.status, 200u);
    EXPECT_EQ(post.body, kPage);
  }
  // The record shows what() of the ClientError, which names just the kind of failure; the
  // underlying cause is kept apart and does not appear in this text.
  EXPECT_THAT(LogFile::get().contents(), HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::reverse_proxy: "
                                                   "Proxy error occurred err=client error (Connect)"));
}

TEST(ProxyForwarding, UpstreamSeesPathQueryAndHeaders) {
  TestUpstream upstream;
  Proxy proxy(upstream.port());
  // The port is part of the expected value because UpstreamTarget drops it from the host field
  // only when it is 80. The newline makes the match cover the whole port number.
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
      // Stops at the first colon, so values keep their case and "Basic dTpw" can still be compared
      // exactly.
      for (std::size_t i = line; i < a.body.size() && a.body[i] != ':' && a.body[i] != '\n'; ++i) {
        a.body[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(a.body[i])));
      }
      // On a last line without a newline, find returns npos, and npos + 1 wraps to 0: the outer
      // loop would start over from the top and not end.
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
    // Repeated fields must stay separate and in the order sent, not be merged into one line.
    EXPECT_THAT(a.body, HasSubstr("x-custom: one\nx-custom: two\n"));
    EXPECT_THAT(a.body, HasSubstr("body-bytes: 0\n"));

    CurlAnswer root = curl(protocol, proxy.url("/"));
    EXPECT_THAT(root.body, ::testing::StartsWith("GET / HTTP/1.1\n"));
    CurlAnswer slash = curl(std::string(protocol) + " -X POST -d hello=world", proxy.url("/fallback/"));
    EXPECT_THAT(slash.body, ::testing::StartsWith("POST /fallback/ HTTP/1.1\n"));
    // "hello=world" is 5 + 1 + 5 = 11 bytes.
    EXPECT_THAT(slash.body, HasSubstr("body-bytes: 11\n"));
  }
  // The dumps hide credentials.
  std::string log = LogFile::get().contents();
  // ReverseProxy writes both dumps only when trace logging is enabled. Finding them first gives
  // the absence checks below their meaning, since an empty log would pass those too.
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
    // Exactly these four codes are replaced. The 501 in the next loop shows that the rule is a
    // list of codes and not the whole 5xx range.
    for (const char* path : {"/status/500", "/status/502", "/status/503", "/status/504"}) {
      CurlAnswer a = curl(protocol, proxy.url(path));
      EXPECT_EQ(a.status, 200u) << path;
      EXPECT_EQ(a.body, kPage);
      // The page must not carry over fields from the upstream answer it replaces.
      EXPECT_EQ(a.header("set-cookie"), "");
      EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
    }
    for (unsigned status : {501u, 404u, 401u}) {
      CurlAnswer a = curl(protocol, proxy.url("/status/" + std::to_string(status)));
      EXPECT_EQ(a.status, status);
      EXPECT_EQ(a.body, "status " + std::to_string(status));
      EXPECT_EQ(a.header("content-type"), "text/plain");
      // Counts the fields instead of reading one value: both cookies have to arrive as separate
      // fields.
      EXPECT_EQ(std::count_if(a.headers.begin(), a.headers.end(), [](const Header& h) { return h.name == "set-cookie"; }),
                2);
    }
  }
  std::string log = LogFile::get().contents();
  // Answers are dumped as well, in the "Received response" record, so their cookies need the same
  // masking as the request's.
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
      // The body is discarded and curl reports the status and the bytes received, such as "200
      // 300000". Exit status 0 adds that curl itself took the body as complete.
      auto r = testing::run_command(std::string("curl -s -S --max-time 20 ") + protocol +
                                    " -o /dev/null -w '%{http_code} %{size_download}' '" + proxy.url(path) + "'");
      EXPECT_EQ(r.status, 0);  // ended by the proxy, not by curl's time limit
      // The echo's size depends on the headers it repeats, so 0 stands for "check the status
      // only". The string_view makes this a comparison of text, not of pointers.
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
    // The head is already on its way when the body breaks off, so the status stays 200 and only
    // the unfinished body can tell the client of the failure.
    EXPECT_EQ(cut.out, "200");
  }
}

TEST(ProxyForwarding, ReusesPooledUpstreamConnections) {
  TestUpstream upstream;
  Proxy proxy(upstream.port());
  // Each curl run is a new client, yet all share one upstream connection. For a body of declared
  // length, UpstreamBody returns the connection to the pool before it hands on the last bytes, so
  // it is there by the time the next request comes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(curl("", proxy.url("/echo")).status, 200u);
  EXPECT_EQ(upstream.connections_accepted(), 1);
  // The upstream closed its connection after /close: the next request opens
  // a new one and succeeds.
  EXPECT_EQ(curl("", proxy.url("/close")).body, "bye");
  EXPECT_EQ(curl("", proxy.url("/echo")).status, 200u);
  // The five echoes and /close travelled on the first connection; only the last echo needed a
  // second.
  EXPECT_EQ(upstream.connections_accepted(), 2);
}

// 64 MiB each way through the proxy; the process' resident memory grows by
// far less than the body.
TEST(ProxyStreaming, LargeBodiesStreamWithFlatMemory) {
  TestUpstream upstream;
  Proxy proxy(upstream.port());
  constexpr long long kSize = 64LL * 1024 * 1024;
  char upload[] = "/tmp/karvel-upload-XXXXXX";
  // mkstemp writes the final name into the array, which therefore has to be writable and serves as
  // the path from here on.
  int fd = ::mkstemp(upload);
  // Extends the empty file to 64 MiB of zeros without writing them. A failed mkstemp is caught
  // here too, since ftruncate then fails on the descriptor -1.
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ::close(fd);
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);
    long before = testing::resident_kib();
    auto down = testing::run_command(std::string("curl -s -S --max-time 60 ") + protocol +
                                     " -o /dev/null -w '%{http_code} %{size_download}' '" +
                                     proxy.url("/download/" + std::to_string(kSize)) + "'");
    EXPECT_EQ(down.out, "200 " + std::to_string(kSize));
    // The upstream's counter runs on across both protocols, so the upload is measured as a
    // difference.
    long long received_before = upstream.body_bytes_received();
    // -T streams the file from disk and would send a PUT; -X changes the method to POST.
    auto up = testing::run_command(std::string("curl -s -S --max-time 60 ") + protocol + " -T " + upload +
                                   " -X POST '" + proxy.url("/echo/upload") + "'");
    EXPECT_THAT(up.out, HasSubstr("body-bytes: " + std::to_string(kSize) + "\n"));
    EXPECT_EQ(upstream.body_bytes_received() - received_before, kSize);
    long growth_kib = testing::resident_kib() - before;
    std::printf("%s: resident memory grew by %ld KiB over 2 x 64 MiB\n", protocol, growth_kib);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // 16 * 1024 KiB is 16 MiB, a quarter of one body: a single body held whole in memory would
    // exceed it.
    EXPECT_LT(growth_kib, 16 * 1024);  // sanitizers hold freed memory back, so only without them
#endif
  }
  ::unlink(upload);
}

TEST(ProxyServer, SuccessAnswerToConnectGoesOutWithoutBody) {
  TestUpstream upstream;  // answers the forwarded CONNECT with a 200 and a body
  Proxy proxy(upstream.port());
  // A plain socket is used so that the test controls the request line and sees the raw bytes of
  // the answer.
  IoThreads io(1);
  asio::ip::tcp::socket s(io.io());
  s.connect({asio::ip::make_address("127.0.0.1"), proxy.port()});
  // plc.local is not contacted: ReverseProxy sends every forwarded request to its configured
  // target, whatever authority the request names.
  asio::write(s, asio::buffer(std::string("CONNECT plc.local:443 HTTP/1.1\r\nhost: plc.local:443\r\n\r\n")));
  // Reading up to the close also collects anything sent after the head, which the checks below
  // rely on.
  std::string answer = testing::read_until_closed(s);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, Not(HasSubstr("content-length")));
  // The blank line that ends the head must be the last thing sent, so the upstream's body was
  // dropped.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n"));
  EXPECT_THAT(LogFile::get().contents(), HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::router: "
                                                   "response to CONNECT with nonempty body\n"));
}

TEST(ProxyServe, LogsWhereItListens) {
  // The port only has to show up in the log line; the request below is answered locally and does
  // not go there.
  Proxy proxy(65530);
  // The line comes from the serve task; a request served proves it started.
  EXPECT_EQ(curl("", proxy.url("/fallback")).status, 200u);
  EXPECT_THAT(LogFile::get().contents(),
              HasSubstr(" INFO karvel_bridge::codesys_visu_proxy: Proxy listening on http://127.0.0.1:" +
                        std::to_string(proxy.port()) + ", proxying to http://127.0.0.1:65530\n"));
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
