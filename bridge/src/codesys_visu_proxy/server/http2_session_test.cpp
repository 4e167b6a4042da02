// HTTP/2 with prior knowledge under hostile input: header lists past the
// limit and the HPACK header bomb, frames on closed streams, streams reset
// while their request waits for the upstream, idle connections. The clients
// are raw sockets writing crafted frames and curl; the recording upstream
// shows what reached it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/testing/h2_client.hpp"
#include "codesys_visu_proxy/testing/recording_upstream.hpp"
#include "codesys_visu_proxy/testing/test_support.hpp"
#include "codesys_visu_proxy/testing/test_upstream.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

using namespace testing::h2;

// What the log gained since a point: no client of these tests may make the
// proxy log at ERROR.

// Requests whose head reached the upstream, whole or not.
int forwarded_requests(const RecordingUpstream& upstream) {
  const std::string received = upstream.received();
  int count = 0;
  for (std::size_t at = 0; (at = received.find("\r\nhost: ", at)) != std::string::npos; ++at) ++count;
  return count;
}

// Connections the proxy closed (or reset) on the upstream.
int closed_upstream_connections(const RecordingUpstream& upstream) {
  auto all = upstream.connections();
  return static_cast<int>(std::count_if(all.begin(), all.end(), [](const auto& c) { return c.closed_by_peer; }));
}

// The next ordinary requests over h2c and HTTP/1.1 reach the upstream and
// are answered, at once.
void expect_normal_requests_answered(const testing::Proxy& proxy, const RecordingUpstream& upstream) {
  for (const char* protocol : {"--http2-prior-knowledge", "--http1.1"}) {
    SCOPED_TRACE(protocol);
    const int before = upstream.requests();
    auto answer = curl(std::string(protocol) + " --max-time 5", proxy.url("/next"));
    EXPECT_EQ(answer.exit_code, 0);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "ok");
    EXPECT_EQ(upstream.requests() - before, 1);
  }
  EXPECT_THAT(upstream.received(), HasSubstr("GET /next HTTP/1.1\r\n"));
}

// --- Header lists --------------------------------------------------------------

// Header lists by size, each request on a connection of its own. Over the
// limit (64 KiB decoded, 32 bytes counted for each field as HTTP/2 counts
// them) the answer is 431 and the upstream gets nothing; trailers over it
// reset the stream, whose head had gone upstream. (Clients built on nghttp2,
// curl and nghttp among them, refuse to send such lists themselves: raw
// frames it is.)
TEST(Http2HeaderList, ListsOverTheLimitAreRefusedAndNeverForwarded) {
  RecordingUpstream upstream;
  testing::Proxy proxy(upstream.port());
  LogSince log;
  // `count` fields "x-<letter>-N" with values of `size` letters.
  auto fields = [](std::size_t count, std::size_t size, char letter) {
    Fields out;
    for (std::size_t i = 0; i < count; ++i) {
      out.emplace_back(std::string("x-") + letter + "-" + std::to_string(i), std::string(size, letter));
    }
    return out;
  };
  struct Case {
    const char* name;
    Fields head;
    Fields trailers;  // sent after a body when not empty
    unsigned status;  // 0: the stream is reset instead
    int forwarded;
  };
  const Case cases[] = {
      {"one field of 60,000 bytes", fields(1, 60'000, 'a'), {}, 200, 1},
      {"two fields of 40,000 bytes", fields(2, 40'000, 'b'), {}, 431, 0},
      {"1,200 small fields (about 62 KiB with their overhead)", fields(1'200, 8, 'c'), {}, 200, 1},
      {"2,000 small fields (about 103 KiB with their overhead)", fields(2'000, 8, 'd'), {}, 431, 0},
      {"trailers of 80,000 bytes", {}, fields(2, 40'000, 'e'), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = forwarded_requests(upstream);
    H2Client client(proxy.port());
    if (c.trailers.empty()) {
      client.send(H2Client::headers(1, request_block("GET", "/fields", c.head), true));
    } else {
      std::string trailers;
      for (const auto& [name, value] : c.trailers) trailers += hpack_literal(name, value);
      client.send(H2Client::headers(1, request_block("POST", "/fields", c.head), false) +
                  H2Client::data(1, "body", false) + H2Client::headers(1, trailers, true));
    }
    if (c.status != 0) {
      ASSERT_TRUE(client.answered(1));
      EXPECT_EQ(client.status(1), c.status);
    } else {
      EXPECT_TRUE(client.read_until([](const Frame& f) { return f.type == kRstStream && f.stream == 1; }));
      EXPECT_EQ(client.reset(1), kEnhanceYourCalm);
      // Its request had gone upstream, its trailers did not: abandoned.
      EXPECT_TRUE(RecordingUpstream::wait_until([&] { return closed_upstream_connections(upstream) == 1; }));
    }
    EXPECT_EQ(forwarded_requests(upstream) - before, c.forwarded);
    // The connection goes on.
    client.send(H2Client::headers(3, request_block("GET", "/after"), true));
    EXPECT_TRUE(client.answered(3));
    EXPECT_EQ(client.goaway(), std::nullopt);
  }
  const std::string received = upstream.received();
  for (std::string_view refused : {"x-b-0", "x-d-0", "x-e-0"}) {
    EXPECT_EQ(received.find(refused), std::string::npos) << refused;
  }
  // A real client's list within the limit.
  auto answer = curl("--http2-prior-knowledge -H 'x-curl: " + std::string(60'000, 'f') + "'", proxy.url("/curl"));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_NE(upstream.received().find("x-curl: fff"), std::string::npos);
  expect_normal_requests_answered(proxy, upstream);
  EXPECT_THAT(log.text(), HasSubstr("DEBUG karvel_bridge::codesys_visu_proxy::server: http2: header list of stream 1 "
                                    "over 65536 bytes refused"));
  EXPECT_THAT(log.text(), Not(HasSubstr(" ERROR ")));
}

// The bomb: a 4,000-byte field put into the HPACK dynamic table once, then
// about 147,000 one-byte references to it in HEADERS and CONTINUATION
// frames (588 MB decoded), on four connections at once. Each ends with
// GOAWAY ENHANCE_YOUR_CALM, nothing reaches the upstream, and the process'
// resident memory stays within 16 MiB of where it was.
TEST(Http2HeaderList, HeaderBombEndsTheConnectionWithFlatMemory) {
  RecordingUpstream upstream;
  testing::Proxy proxy(upstream.port());
  LogSince log;
  std::string block = request_block("GET", "/bomb");
  // A literal field with incremental indexing, then references to it.
  block += hpack_int(0x40, 6, 0) + hpack_string("x-bomb") + hpack_string(std::string(4'000, 'b'));
  block += std::string(147'000, static_cast<char>(0xBE));  // indexed: the first dynamic table entry
  const std::string wire = H2Client::headers(1, block, true);

  const long before_kib = testing::resident_kib();
  std::atomic<long> peak_kib{before_kib};
  std::atomic<bool> attacking{true};
  std::thread sampler([&] {
    while (attacking) {
      peak_kib = std::max(peak_kib.load(), testing::resident_kib());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::optional<std::uint32_t>> goaways(4);
  std::vector<char> closed(4);  // not vector<bool>: each thread writes its own element
  std::vector<std::thread> attackers;
  for (std::size_t i = 0; i < goaways.size(); ++i) {
    attackers.emplace_back([&, i] {
      H2Client client(proxy.port());
      client.send(wire);
      closed[i] = client.read_until_closed();
      goaways[i] = client.goaway();
    });
  }
  for (auto& t : attackers) t.join();
  attacking = false;
  sampler.join();
  const long after_kib = testing::resident_kib();
  std::printf("resident memory: %ld KiB before, peak %ld KiB, %ld KiB after four header bombs\n", before_kib,
              peak_kib.load(), after_kib);

  for (std::size_t i = 0; i < goaways.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(closed[i]);
    EXPECT_EQ(goaways[i], kEnhanceYourCalm);
  }
  EXPECT_EQ(upstream.received(), "");
  expect_normal_requests_answered(proxy, upstream);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak_kib - before_kib, 16 * 1024);  // sanitizers hold freed memory back, so only without them
#endif
  EXPECT_THAT(log.text(), HasSubstr("closing the connection"));
  EXPECT_THAT(log.text(), Not(HasSubstr(" ERROR ")));
}

// A header block that never ends: a HEADERS frame, then CONTINUATION frames
// with no field in them, one after the other. The connection ends after
// eight of them; nothing reaches the upstream.
TEST(Http2HeaderList, EndlessContinuationEndsTheConnection) {
  RecordingUpstream upstream;
  testing::Proxy proxy(upstream.port());
  LogSince log;
  H2Client client(proxy.port());
  client.send(frame(kHeaders, kEndStream, 1, request_block("GET", "/endless")));
  for (int i = 0; i < 100; ++i) client.send(frame(kContinuation, 0, 1, ""));
  EXPECT_TRUE(client.read_until_closed());
  EXPECT_EQ(upstream.received(), "");
  expect_normal_requests_answered(proxy, upstream);
  EXPECT_THAT(log.text(), Not(HasSubstr(" ERROR ")));
}

// --- Stream states -------------------------------------------------------------

// Frames on streams that have closed, each case on a connection of its own:
// the errors RFC 9113 asks for (5.1, 5.1.1), none where the client could not
// have known the stream was closed, and nothing refused reaches the
// upstream.
TEST(Http2StreamStates, FramesOnClosedStreams) {
  RecordingUpstream upstream;
  testing::Proxy proxy(upstream.port());
  LogSince log;
  const std::string post = request_block("POST", "/upload", {{"content-length", "8"}});
  const std::string get = request_block("GET", "/fallback");
  const std::string oversized = request_block(
      "POST", "/upload", {{"x-large", std::string(40'000, 'x')}, {"x-larger", std::string(40'000, 'y')}});
  enum class Expect { StreamError, ConnectionError, NoError };
  struct Case {
    const char* name;
    std::string first;           // sent, then its answer awaited when `wait_answer`
    bool wait_answer;
    std::string then;            // sent next
    Expect expect;
    std::uint32_t code;          // of the RST_STREAM or GOAWAY
    int forwarded;               // requests that reach the upstream
  };
  const Case cases[] = {
      {"DATA after the client reset the stream",
       H2Client::headers(1, post, false) + H2Client::rst(1, kCancel), false, H2Client::data(1, "12345678", true),
       Expect::StreamError, kStreamClosed, 0},
      {"HEADERS after the client reset the stream",
       H2Client::headers(1, post, false) + H2Client::rst(1, kCancel), false, H2Client::headers(1, get, true),
       Expect::StreamError, kStreamClosed, 0},
      {"DATA after the stream ended and was answered", H2Client::headers(1, get, true), true,
       H2Client::data(1, "late", true), Expect::ConnectionError, kStreamClosed, 0},
      {"HEADERS after the stream ended and was answered", H2Client::headers(1, get, true), true,
       H2Client::headers(1, get, true), Expect::ConnectionError, kStreamClosed, 0},
      {"HEADERS on a stream below an earlier one", H2Client::headers(5, get, true), true,
       H2Client::headers(3, get, true), Expect::ConnectionError, kProtocolError, 0},
      {"DATA after a refused head (sent before the client saw the 431)", H2Client::headers(1, oversized, false),
       true, H2Client::data(1, "12345678", true), Expect::NoError, 0, 0},
      {"a request body after a request that was answered", H2Client::headers(1, post, false) +
       H2Client::data(1, "1234", false), false, H2Client::data(1, "5678", true), Expect::NoError, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = upstream.requests();
    H2Client client(proxy.port());
    ASSERT_TRUE(client.connected());
    client.send(c.first);
    const std::int32_t first_stream = static_cast<std::int32_t>(be32(c.first, 5) & 0x7fffffff);
    if (c.wait_answer) {
      ASSERT_TRUE(client.answered(first_stream));
    }
    client.send(c.then);
    switch (c.expect) {
      case Expect::StreamError:
        EXPECT_TRUE(client.read_until([](const Frame& f) { return f.type == kRstStream && f.stream == 1; }));
        EXPECT_EQ(client.reset(1), c.code);
        // The connection goes on: another request on it is answered.
        client.send(H2Client::headers(3, get, true));
        EXPECT_TRUE(client.answered(3));
        break;
      case Expect::ConnectionError:
        EXPECT_TRUE(client.read_until_closed());
        EXPECT_EQ(client.goaway(), c.code);
        break;
      case Expect::NoError:
        client.send(H2Client::headers(3, get, true));
        EXPECT_TRUE(client.answered(3));
        EXPECT_TRUE(client.answered(1));
        EXPECT_EQ(client.goaway(), std::nullopt);
        EXPECT_FALSE(client.has_frame(kRstStream, 1) && client.reset(1) != kNoError);
        break;
    }
    EXPECT_EQ(upstream.requests() - before, c.forwarded);
  }
  expect_normal_requests_answered(proxy, upstream);
  EXPECT_THAT(log.text(), Not(HasSubstr(" ERROR ")));
}

// Several `cookie` fields of an HTTP/2 request reach the upstream as one,
// joined with "; ".
TEST(Http2Streams, CookieFieldsAreJoined) {
  RecordingUpstream upstream;
  testing::Proxy proxy(upstream.port());
  H2Client client(proxy.port());
  client.send(H2Client::headers(
      1, request_block("GET", "/cookies", {{"cookie", "a=1"}, {"x-between", "x"}, {"cookie", "b=2; c=3"}}), true));
  ASSERT_TRUE(client.answered(1));
  const std::string received = upstream.received();
  EXPECT_THAT(received, HasSubstr("\r\ncookie: a=1; b=2; c=3\r\nx-between: x\r\n"));
  EXPECT_EQ(received.find("cookie:"), received.rfind("cookie:"));
}

// A stream reset while its request waits for the upstream: the request is
// abandoned and its upstream connection closed, the other streams of the
// connection go on. The same when the client's connection goes away, and
// when the reset comes before the handler started: then nothing is
// forwarded.
TEST(Http2Streams, ResetWhileTheUpstreamIsAwaitedAbandonsTheRequest) {
  RecordingUpstream upstream;
  testing::Proxy proxy(upstream.port());
  LogSince log;
  const std::string hold = request_block("GET", "/hold");
  H2Client client(proxy.port());
  client.send(H2Client::headers(1, hold, true));
  ASSERT_TRUE(RecordingUpstream::wait_until([&] { return upstream.held() == 1; }));
  client.send(H2Client::rst(1, kCancel) + H2Client::headers(3, request_block("GET", "/after"), true));
  EXPECT_TRUE(RecordingUpstream::wait_until([&] { return closed_upstream_connections(upstream) == 1; }));
  ASSERT_TRUE(client.answered(3));
  EXPECT_EQ(client.body(3), "ok");
  EXPECT_FALSE(client.has_frame(kHeaders, 1));

  // Reset in the same write as its head: the handler never starts.
  client.send(H2Client::headers(5, request_block("GET", "/never"), true) + H2Client::rst(5, kCancel) +
              H2Client::headers(7, request_block("GET", "/last"), true));
  ASSERT_TRUE(client.answered(7));
  EXPECT_THAT(upstream.received(), HasSubstr("GET /last HTTP/1.1"));
  EXPECT_THAT(upstream.received(), Not(HasSubstr("/never")));

  // The client goes away while stream 9 waits.
  client.send(H2Client::headers(9, hold, true));
  ASSERT_TRUE(RecordingUpstream::wait_until([&] { return upstream.held() == 1; }));
  client.close();
  EXPECT_TRUE(RecordingUpstream::wait_until([&] { return closed_upstream_connections(upstream) == 2; }));

  expect_normal_requests_answered(proxy, upstream);
  EXPECT_THAT(log.text(), Not(HasSubstr(" ERROR ")));
}

// --- Idle connections ------------------------------------------------------------

// An h2c connection without an open stream says GOAWAY and closes once the
// idle limit has passed; a slow upstream answer and a long download are not
// cut by it.
TEST(Http2Idle, ConnectionsWithoutStreamsCloseAnswersInProgressDoNot) {
  RecordingUpstream upstream;
  ServerSettings settings;
  settings.http2_idle_timeout = 1s;
  testing::Proxy proxy(upstream.port(), settings);
  LogSince log;
  {
    SCOPED_TRACE("never a stream");
    H2Client client(proxy.port());
    EXPECT_TRUE(client.read_until_closed());
    EXPECT_EQ(client.goaway(), kNoError);
  }
  {
    SCOPED_TRACE("an upstream answer that takes longer than the limit, then idle");
    H2Client client(proxy.port());
    client.send(H2Client::headers(1, request_block("GET", "/hold"), true));
    ASSERT_TRUE(RecordingUpstream::wait_until([&] { return upstream.held() == 1; }));
    std::this_thread::sleep_for(2 * settings.http2_idle_timeout);  // the upstream is slower than the limit
    upstream.release_held();
    ASSERT_TRUE(client.answered(1));
    EXPECT_EQ(client.body(1), "ok");
    EXPECT_EQ(client.goaway(), std::nullopt);
    EXPECT_TRUE(client.read_until_closed());
    EXPECT_EQ(client.goaway(), kNoError);
  }
  {
    SCOPED_TRACE("a download longer than the limit");
    testing::TestUpstream slow;
    testing::Proxy front(slow.port(), settings);
    auto download = curl("--http2-prior-knowledge", front.url("/slow/25"));  // 25 pieces, 100 ms apart
    EXPECT_EQ(download.exit_code, 0);
    EXPECT_EQ(download.body.size(), 25'000u);
  }
  EXPECT_THAT(log.text(),
              HasSubstr("DEBUG karvel_bridge::codesys_visu_proxy::server: http2: connection idle for 1000 ms; closing"));
  EXPECT_THAT(log.text(), Not(HasSubstr(" ERROR ")));
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
