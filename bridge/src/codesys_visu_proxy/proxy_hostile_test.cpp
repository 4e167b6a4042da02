// The proxy under hostile HTTP/1 input, against a recording upstream that
// keeps the exact bytes it receives: requests whose framing could hide a
// second request, hop-by-hop fields, an upstream that switches protocols
// unasked or sends endless interim answers, clients that hold connections
// without sending, and clients that leave while their request waits. Every
// attack fails closed, nothing refused reaches the upstream, and the next
// normal request over HTTP/1.1 and h2c is answered at once.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/fallback/fallback.hpp"
#include "codesys_visu_proxy/testing/raw_client.hpp"
#include "codesys_visu_proxy/testing/recording_upstream.hpp"
#include "codesys_visu_proxy/testing/test_support.hpp"
#include "codesys_visu_proxy/testing/test_upstream.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

using ::testing::StartsWith;
using namespace testing;
using Clock = std::chrono::steady_clock;

const std::string kPage(INDEX_HTML.begin(), INDEX_HTML.end());

// Short limits, so that tests see them pass; the defaults are 30 s and 60 s.
ServerSettings short_limits() {
  ServerSettings s;
  s.request_head_timeout = 500ms;
  s.keep_alive_timeout = 2s;
  return s;
}

// The next normal request, over HTTP/1.1 and over h2c, is answered at once.
void expect_normal_service(const Proxy& proxy) {
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    testing::CurlAnswer a = curl(std::string(protocol) + " --max-time 5", proxy.url("/normal"));
    EXPECT_EQ(a.exit_code, 0) << protocol;
    EXPECT_EQ(a.status, 200u) << protocol;
    EXPECT_EQ(a.body, "ok") << protocol;
  }
}

constexpr std::string_view kSmuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nhost: x\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Requests whose framing or host the proxy cannot trust are answered and
// closed, and not a byte of them goes upstream. Requests it can frame go
// upstream with its own framing only. The proxy's memory (its heap) and
// descriptors come back to their idle figures afterwards.
TEST(ProxyHostileInput, RequestFramingAndHost) {
  RecordingUpstream upstream;
  Proxy proxy(upstream.port(), short_limits());
  // Connections are dealt out over the 4 workers in turn: every worker
  // sets up what it keeps for HTTP/1 and HTTP/2 connections.
  for (int i = 0; i < 4; ++i) expect_normal_service(proxy);
  ASSERT_TRUE(karvel::test_support::eventually([&] { return connections_on(proxy.port()) == 0; }));
  const int descriptors = open_descriptors();
  const std::size_t heap = heap_in_use();

  struct Refused {
    const char* name;
    std::string request;
    std::string_view answer;
  };
  const std::string post = "POST /framing HTTP/1.1\r\nhost: x\r\n";
  const Refused refused[] = {
      {"unknown coding", post + "transfer-encoding: xchunked\r\n\r\n" + std::string(kSmuggled), kBadRequest},
      {"chunked not last", post + "transfer-encoding: chunked, identity\r\n\r\n" + std::string(kSmuggled),
       kBadRequest},
      {"chunked twice", post + "transfer-encoding: chunked, chunked\r\n\r\n" + std::string(kSmuggled), kBadRequest},
      {"chunked twice and a length",
       post + "transfer-encoding: chunked, chunked\r\ncontent-length: 5\r\n\r\n" + std::string(kSmuggled),
       kBadRequest},
      {"length, then chunked",
       post + "content-length: 5\r\ntransfer-encoding: chunked\r\n\r\n" + std::string(kSmuggled), kBadRequest},
      {"chunked, then a length",
       post + "transfer-encoding: chunked\r\ncontent-length: 5\r\n\r\n" + std::string(kSmuggled), kBadRequest},
      {"two transfer-encoding fields",
       post + "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n\r\n" + std::string(kSmuggled), kBadRequest},
      {"a coding the proxy does not know", post + "transfer-encoding: gzip, chunked\r\n\r\n" + std::string(kSmuggled),
       kNotImplemented},
      {"chunked in HTTP/1.0", "POST /framing HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n" + std::string(kSmuggled),
       kBadRequest},
      {"HTTP/1.1 without host", "GET /framing HTTP/1.1\r\naccept: */*\r\n\r\n", kBadRequest},
      {"two hosts", "GET /framing HTTP/1.1\r\nhost: a\r\nhost: b\r\n\r\n", kBadRequest},
      {"two hosts in HTTP/1.0", "GET /framing HTTP/1.0\r\nhost: a\r\nhost: b\r\n\r\n", kBadRequest},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string before = upstream.received();
    RawClient client(proxy.port());
    client.send(c.request);
    EXPECT_EQ(client.read_until_closed(), c.answer);
    EXPECT_TRUE(client.closed);
    EXPECT_EQ(upstream.received(), before);  // nothing of it went upstream
    expect_normal_service(proxy);
  }
  EXPECT_THAT(upstream.received(), Not(HasSubstr("smuggled")));

  // Framings the proxy reads go upstream as it read them: its own
  // `content-length` or `transfer-encoding: chunked`, once, and the body.
  struct Forwarded {
    const char* name;
    std::string request;
    std::string framing;  // the one framing field the upstream sees, name in lower case
    std::string ends;     // how the upstream's bytes end
  };
  const Forwarded forwarded[] = {
      {"chunked body", post + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "transfer-encoding: chunked\r\n", "\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"chunked body with a trailer", post + "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nx-sum: 1\r\n\r\n",
       "transfer-encoding: chunked\r\n", "\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"body of declared length", post + "content-length: 5\r\n\r\nhello", "content-length: 5\r\n", "\r\n\r\nhello"},
      {"empty body of declared length", post + "content-length: 0\r\n\r\n", "content-length: 0\r\n", "\r\n\r\n"},
      {"HTTP/1.0 without host", "POST /framing HTTP/1.0\r\ncontent-length: 5\r\n\r\nhello", "content-length: 5\r\n",
       "\r\n\r\nhello"},
  };
  for (const Forwarded& c : forwarded) {
    SCOPED_TRACE(c.name);
    const std::size_t seen_before = upstream.received().size();
    RawClient client(proxy.port());
    client.send(c.request);
    EXPECT_THAT(client.read_answer(), StartsWith("HTTP/1."));
    const std::string seen = lower(upstream.received().substr(seen_before));
    EXPECT_THAT(seen, StartsWith("post /framing http/1.1\r\n"));
    EXPECT_EQ(seen.find(c.framing), seen.rfind(c.framing));  // once...
    EXPECT_NE(seen.find(c.framing), std::string::npos);
    const bool chunked = c.framing.starts_with("transfer-encoding");
    EXPECT_EQ(seen.find(chunked ? "content-length" : "transfer-encoding"), std::string::npos);  // ...and alone
    EXPECT_TRUE(seen.ends_with(c.ends)) << seen;
    EXPECT_THAT(seen, Not(HasSubstr("x-sum")));
  }

  // An HTTP/2 client's body is framed by its DATA frames: it goes upstream
  // with the length the client declared (which nghttp2 holds the frames
  // to), or chunked when it declared none.
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "HTTP/2 body of declared length" : "HTTP/2 body of unknown length");
    const std::size_t seen_before = upstream.received().size();
    auto sent = testing::run_command(std::string(declared ? "" : "printf hello | ") +
                                     "curl -s -S --max-time 10 --http2-prior-knowledge -X POST " +
                                     (declared ? "-d hello" : "-T -") + " '" + proxy.url("/framing") + "'");
    EXPECT_EQ(sent.out, "ok");
    const std::string seen = lower(upstream.received().substr(seen_before));
    const std::string framing = declared ? "content-length: 5\r\n" : "transfer-encoding: chunked\r\n";
    EXPECT_NE(seen.find(framing), std::string::npos) << seen;
    EXPECT_EQ(seen.find(framing), seen.rfind(framing));
    EXPECT_EQ(seen.find(declared ? "transfer-encoding" : "content-length"), std::string::npos) << seen;
    EXPECT_TRUE(seen.ends_with(declared ? "\r\n\r\nhello" : "hello\r\n0\r\n\r\n")) << seen;
  }

  // A chunked body that breaks its framing after the head went upstream:
  // the upstream connection is closed without the body's end, and the
  // client gets 400.
  {
    const std::size_t connections_before = upstream.connections().size();
    RawClient client(proxy.port());
    client.send(post + "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\nZZ\r\n" + std::string(kSmuggled));
    EXPECT_EQ(client.read_until_closed(), kBadRequest);
    EXPECT_TRUE(RecordingUpstream::wait_until([&] {
      auto all = upstream.connections();
      return std::any_of(all.begin(), all.end(), [](const auto& c) {
        return c.closed_by_peer && c.received.ends_with("\r\n\r\n5\r\nhello\r\n");
      });
    })) << "the upstream connection that carried the broken body was not closed";
    EXPECT_THAT(upstream.received(), Not(HasSubstr("smuggled")));
    EXPECT_GE(upstream.connections().size(), connections_before);
  }
  expect_normal_service(proxy);

  EXPECT_TRUE(RecordingUpstream::wait_until([&] { return open_descriptors() <= descriptors; }))
      << open_descriptors() << " descriptors open, " << descriptors << " before";
  const long growth = static_cast<long>(heap_in_use()) - static_cast<long>(heap);
  std::printf("heap in use: %zu bytes before the attacks, %+ld bytes after\n", heap, growth);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(growth, 1 << 20);  // the sanitizers' allocators keep their own books
#endif
}

// Hop-by-hop fields cross the proxy in neither direction; end-to-end fields
// do, over HTTP/1.1 and HTTP/2 alike.
TEST(ProxyHostileInput, HopByHopFieldsStayOnTheirConnection) {
  RecordingUpstream upstream;
  Proxy proxy(upstream.port(), short_limits());
  const std::string hop_by_hop[] = {"connection", "keep-alive", "proxy-connection", "te",
                                    "trailer",    "upgrade",    "x-hop"};
  {
    RawClient client(proxy.port());
    client.send("GET /hop-by-hop HTTP/1.1\r\nhost: x\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\n"
                "Keep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\nTE: trailers\r\nUpgrade: other\r\n"
                "Trailer: x-sum\r\nX-End: 2\r\n\r\n");
    std::string answer = lower(client.read_answer());
    EXPECT_THAT(answer, StartsWith("http/1.1 200 ok\r\n"));
    const std::string seen = lower(upstream.received());
    EXPECT_THAT(seen, HasSubstr("\r\nx-end: 2\r\n"));
    for (const std::string& name : hop_by_hop) {
      EXPECT_THAT(seen, Not(HasSubstr("\r\n" + name + ":"))) << "request: " << name;
      EXPECT_THAT(answer, Not(HasSubstr("\r\n" + name + ":"))) << "answer: " << name;
    }
    EXPECT_THAT(answer, HasSubstr("\r\nx-end: 2\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\ncache-control: no-store\r\n"));
    // The client's connection is the proxy's to keep: it serves the next
    // request on it.
    client.send("GET /normal HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_THAT(client.read_answer(), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    testing::CurlAnswer a = curl(protocol, proxy.url("/hop-by-hop"));
    EXPECT_EQ(a.status, 200u) << protocol;
    for (const std::string& name : hop_by_hop) {
      EXPECT_EQ(a.header(name), "") << protocol << ": " << name;
    }
    EXPECT_EQ(a.header("x-end"), "2") << protocol;
    EXPECT_EQ(a.header("cache-control"), "no-store") << protocol;
  }
}

// An upstream connection that switched protocols, or that keeps sending
// interim answers, never goes back to the pool: the request fails as an
// upstream error (the fallback page), the connection is closed, and the
// next request goes over another one.
TEST(ProxyHostileInput, OnlyWellFramedExchangesKeepTheirUpstreamConnection) {
  RecordingUpstream upstream;
  Proxy proxy(upstream.port(), short_limits());
  struct Case {
    const char* name;
    std::string request;
    bool fails;
  };
  const Case cases[] = {
      {"upgrade asked of a plain request",
       "GET /switch?other HTTP/1.1\r\nhost: x\r\nconnection: upgrade\r\nupgrade: other\r\n\r\n", true},
      {"WebSocket handshake without version",
       "GET /switch?websocket HTTP/1.1\r\nhost: x\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
       "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       true},
      {"16 interim answers", "GET /interim/16 HTTP/1.1\r\nhost: x\r\n\r\n", false},
      {"17 interim answers", "GET /interim/17 HTTP/1.1\r\nhost: x\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy.port());
    client.send(c.request);
    std::string answer = client.read_answer();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(answer.ends_with(kPage), c.fails);
    if (!c.fails) continue;
    // The connection that carried it is closed, and nothing was written
    // into it after the request.
    const std::string request_line = c.request.substr(0, c.request.find('\r'));
    std::string carried;
    EXPECT_TRUE(RecordingUpstream::wait_until([&] {
      for (const auto& record : upstream.connections()) {
        if (record.received.find(request_line) != std::string::npos) {
          carried = record.received;
          return record.closed_by_peer;
        }
      }
      return false;
    }));
    const std::size_t request_at = carried.find(request_line);
    EXPECT_EQ(carried.find("\r\n\r\n", request_at) + 4, carried.size()) << carried;
    EXPECT_THAT(lower(carried.substr(request_at)), Not(HasSubstr("upgrade:")));
    expect_normal_service(proxy);
  }
  EXPECT_THAT(LogFile::get().contents(), HasSubstr("Proxy error occurred err=client error (SendRequest)"));
}

// Connections that hold the proxy without sending a request are closed:
// one silent from the start, one with half a head, one that sends a head a
// byte at a time, and one idle after an answer. Logged at DEBUG, not ERROR.
TEST(ProxyHostileInput, ConnectionsThatSendNothingUsefulAreClosed) {
  testing::LogSince since;  // other tests of this binary log accept errors of their own
  RecordingUpstream upstream;
  const ServerSettings limits = short_limits();
  Proxy proxy(upstream.port(), limits);
  struct Case {
    const char* name;
    std::string first;  // sent at once
    bool drip;          // then a header line a byte at a time
    std::chrono::milliseconds limit;
  };
  const auto head_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limits.request_head_timeout);
  const auto idle_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limits.keep_alive_timeout);
  const Case cases[] = {
      {"silent", "", false, head_limit},
      {"half a head", "GET /normal HTTP/1.1\r\nhos", false, head_limit},
      {"a head a byte at a time", "GET /normal HTTP/1.1\r\n", true, head_limit},
      {"idle after an answer", "GET /normal HTTP/1.1\r\nhost: x\r\n\r\n", false, idle_limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy.port());
    const auto started = Clock::now();
    client.send(c.first);
    if (c.limit == idle_limit) {
      EXPECT_THAT(client.read_answer(), StartsWith("HTTP/1.1 200 OK\r\n"));
    }
    const auto waiting = Clock::now();
    if (c.drip) {
      // A byte every 20 ms: the head never completes, and its bytes do not
      // stretch the limit.
      while (!client.closed && Clock::now() - started < 20s) {
        client.send("x");
        client.read_until_closed(20ms);
      }
    } else {
      EXPECT_EQ(client.read_until_closed(), "");
    }
    EXPECT_TRUE(client.closed);
    EXPECT_GE(Clock::now() - (c.limit == idle_limit ? waiting : started), c.limit - 50ms);
  }
  const std::string log = since.text();
  EXPECT_THAT(log, HasSubstr("DEBUG karvel_bridge::codesys_visu_proxy::server: closing connection whose request head "
                             "was not complete within 500ms\n"));
  EXPECT_THAT(log, HasSubstr("DEBUG karvel_bridge::codesys_visu_proxy::server: closing connection idle for 2s\n"));
  EXPECT_THAT(log, Not(HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::server")));

  // A connection idle for less than the limit still serves.
  RawClient client(proxy.port());
  client.send("GET /normal HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_THAT(client.read_answer(), StartsWith("HTTP/1.1 200 OK\r\n"));
  std::this_thread::sleep_for(idle_limit / 4);
  client.send("GET /normal HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_THAT(client.read_answer(), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(client.closed);
  expect_normal_service(proxy);
}

// The limits never cut an answer: not a slow upstream's answer, not a long
// download, however long they take.
TEST(ProxyHostileInput, SlowAnswersAreNotCut) {
  RecordingUpstream recording;
  testing::TestUpstream streaming;
  const ServerSettings limits = short_limits();
  Proxy slow_head(recording.port(), limits);
  Proxy slow_body(streaming.port(), limits);
  std::thread release([&] {
    RecordingUpstream::wait_until([&] { return recording.held() == 1; });
    std::this_thread::sleep_for(limits.keep_alive_timeout + limits.request_head_timeout);
    recording.release_held();
  });
  RawClient client(slow_head.port());
  client.send("GET /hold HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_THAT(client.read_answer(30s), StartsWith("HTTP/1.1 200 OK\r\n"));
  release.join();
  // 30 pieces, one every 100 ms: 3 s, longer than both limits together.
  auto r = testing::run_command("curl -s -S --max-time 30 -o /dev/null -w '%{http_code} %{size_download}' '" +
                                slow_body.url("/slow/30") + "'");
  EXPECT_EQ(r.out, "200 30000");
}

// A client that leaves while its request waits for the upstream abandons
// it: the upstream connection is closed at once, not when the answer comes.
TEST(ProxyHostileInput, ClientThatLeavesAbandonsItsUpstreamRequest) {
  RecordingUpstream upstream;
  Proxy proxy(upstream.port(), short_limits());
  for (const bool half_close : {false, true}) {
    const std::string path = half_close ? "/hold?half-close" : "/hold?close";
    SCOPED_TRACE(path);
    RawClient client(proxy.port());
    client.send("GET " + path + " HTTP/1.1\r\nhost: x\r\n\r\n");
    ASSERT_TRUE(RecordingUpstream::wait_until([&] { return upstream.held() == 1; }));
    if (half_close) {
      client.shutdown_send();  // it ends its side and leaves
    } else {
      client.close();
    }
    EXPECT_TRUE(RecordingUpstream::wait_until([&] {
      for (const auto& record : upstream.connections()) {
        if (record.received.find(path) != std::string::npos) return record.closed_by_peer;
      }
      return false;
    })) << "the upstream connection of the abandoned request is still open";
    EXPECT_TRUE(RecordingUpstream::wait_until([&] { return upstream.held() == 0; }));
    if (half_close) {
      EXPECT_EQ(client.read_until_closed(), "");  // no answer, and the connection ends
      EXPECT_TRUE(client.closed);
    }
    expect_normal_service(proxy);
  }
  EXPECT_THAT(LogFile::get().contents(),
              HasSubstr("DEBUG karvel_bridge::codesys_visu_proxy::server: client went away while its request was "
                        "served; request abandoned\n"));
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
