// The WebSocket upgrade: the test that tells an upgrade request, the accept
// value, the upstream URL, and the proxy's own answer to the handshake.
#include "codesys_visu_proxy/websocket/upgrade.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/http/upstream_url.hpp"
#include "codesys_visu_proxy/testing/test_support.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

using namespace testing;

// Builds a request for the fixed path /ws; tests that need another path overwrite `target`
// afterwards.
Request request_with(Headers headers, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.target = "/ws";
  r.headers = std::move(headers);
  return r;
}

TEST(WebSocketUpgradeTest, RecognisesUpgradeRequests) {
  struct Case {
    const char* name;
    Headers headers;
    bool expected;
  };
  // Appended to most cases so that only `upgrade` and `connection` vary. The last two cases spell
  // out their headers because each leaves one of these two out.
  const Headers key_version{{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"sec-websocket-version", "13"}};
  auto with = [&](Headers h) {
    h.insert(h.end(), key_version.begin(), key_version.end());
    return h;
  };
  // The refused cases mark the edges of the rule: a list in `upgrade` fails while a list in
  // `connection` passes, "upgrades" does not count as the token "upgrade", and a later header of
  // the same name cannot rescue a first one that does not match.
  const std::vector<Case> cases{
      {"plain", with({{"upgrade", "websocket"}, {"connection", "Upgrade"}}), true},
      {"any case, token list", with({{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, Upgrade"}}), true},
      {"token with blanks", with({{"upgrade", "websocket"}, {"connection", "keep-alive ,\tupgrade "}}), true},
      {"two protocols", with({{"upgrade", "websocket, h2c"}, {"connection", "Upgrade"}}), false},
      {"upgrade value not trimmed", with({{"upgrade", " websocket"}, {"connection", "Upgrade"}}), false},
      {"only first upgrade counts", with({{"upgrade", "h2c"}, {"upgrade", "websocket"}, {"connection", "Upgrade"}}),
       false},
      {"only first connection counts",
       with({{"upgrade", "websocket"}, {"connection", "keep-alive"}, {"connection", "Upgrade"}}), false},
      {"connection without the token", with({{"upgrade", "websocket"}, {"connection", "upgrades"}}), false},
      {"upgrade not visible ASCII", with({{"upgrade", "websocket\x01"}, {"connection", "Upgrade"}}), false},
      {"connection not visible ASCII", with({{"upgrade", "websocket"}, {"connection", "Upgrade, \xc3\xa9"}}), false},
      {"no upgrade header", with({{"connection", "Upgrade"}}), false},
      {"no key", {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-version", "13"}}, false},
      {"no version",
       {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}},
       false},
  };
  // The case name is printed on failure, as the loop would otherwise not tell which entry broke.
  for (const Case& c : cases) EXPECT_EQ(is_websocket_upgrade(request_with(c.headers)), c.expected) << c.name;
  // Any method.
  EXPECT_TRUE(is_websocket_upgrade(request_with(cases[0].headers, "POST")));
}

TEST(WebSocketUpgradeTest, LogsEachCheck) {
  LogSince log;
  // Connection and key are both missing, and the record still reports all four outcomes, which
  // shows that the check does not stop at the first failure.
  is_websocket_upgrade(request_with({{"upgrade", "websocket"}, {"sec-websocket-version", "13"}}));
  EXPECT_THAT(log.text(), HasSubstr("TRACE karvel_bridge::codesys_visu_proxy::reverse_proxy: WebSocket upgrade check: "
                                    "upgrade: true, connection: false, websocket key: false, websocket version: true\n"));
}

TEST(WebSocketUpgradeTest, AcceptValue) {
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(websocket_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The key is taken as it is, blanks included.
  EXPECT_NE(websocket_accept_value(" dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The digest is 20 bytes long for any input, so even an empty key gives 28 characters. Refusing
  // bad keys is left to handle_websocket_upgrade.
  EXPECT_EQ(websocket_accept_value("").size(), 28u);
}

// `host` names the proxy so that a test can see it replaced, and the cookie is there to show that
// its value stays out of the log.
Headers upgrade_headers(std::string key = "dGhlIHNhbXBsZSBub25jZQ==") {
  return {{"host", "127.0.0.1:8000"},
          {"upgrade", "websocket"},
          {"connection", "Upgrade"},
          {"sec-websocket-key", std::move(key)},
          {"sec-websocket-version", "13"},
          {"cookie", "session=secret"},
          {"sec-websocket-protocol", "chat"}};
}

TEST(WebSocketUpgradeTest, AnswersAtOnceWith101AndLogsTheUpstreamHandshake) {
  testing::IoThreads io{3};
  LogSince log;
  Request request = request_with(upgrade_headers());
  request.target = "/webvisu/ws?x=1";
  // Nothing has to listen on the target port, since the answer is built before any connection to
  // the upstream is made. No kind is passed, so the executor counts as Shared.
  Response response = handle_websocket_upgrade(request, "http://127.0.0.1:65530", io.executor());
  EXPECT_EQ(response.status, 101);
  EXPECT_EQ(response.headers, (Headers{{"upgrade", "websocket"},
                                       {"connection", "Upgrade"},
                                       {"sec-websocket-accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}));
  EXPECT_EQ(response.body.data().size(), 0u);
  // Set only on the 101 path; the server hands the browser's connection over through it.
  EXPECT_TRUE(response.on_upgrade);
  const std::string prefix = "TRACE karvel_bridge::codesys_visu_proxy::reverse_proxy: ";
  // One joined string checks the order of the records as well as their text. The host is already
  // the upstream's, and the cookie appears as "Sensitive" instead of its value.
  EXPECT_THAT(log.text(),
              HasSubstr(prefix + "Detected WebSocket upgrade request\n" + prefix + "Handling WebSocket upgrade request\n" +
                        prefix + "Original path: /webvisu/ws?x=1\n" + prefix +
                        "Connecting to upstream WebSocket at ws://127.0.0.1:65530/webvisu/ws?x=1\n" + prefix +
                        "Upstream request headers: {\"host\": \"127.0.0.1:65530\", \"upgrade\": \"websocket\", "
                        "\"connection\": \"Upgrade\", \"sec-websocket-key\": \"dGhlIHNhbXBsZSBub25jZQ==\", "
                        "\"sec-websocket-version\": \"13\", \"cookie\": \"Sensitive\", \"sec-websocket-protocol\": "
                        "\"chat\"}\n" +
                        prefix + "Returning upgrade response to client\n"));
}

// The first case fails at the key check, before the target is looked at. The other two have a good
// key and fail when the upstream URL is parsed.
TEST(WebSocketUpgradeTest, UnusableKeyOrTargetGives500) {
  testing::IoThreads io{3};
  struct Case {
    std::string key, target, error;
  };
  for (const Case& c : std::vector<Case>{
           {"bad\x7fkey", "http://127.0.0.1:65530", "Missing or invalid Sec-WebSocket-Key header"},
           {"dGhlIHNhbXBsZSBub25jZQ==", "http://127.0.0.1:99999", "invalid port number"},
           {"dGhlIHNhbXBsZSBub25jZQ==", "http://", "Missing host in URL"},
       }) {
    LogSince log;
    Response response = handle_websocket_upgrade(request_with(upgrade_headers(c.key)), c.target, io.executor());
    EXPECT_EQ(response.status, 500);
    auto body = response.body.data();
    EXPECT_EQ(std::string(body.begin(), body.end()), "WebSocket upgrade failed: " + c.error);
    // Without a callback there is nothing to hand the connection to, so a refused upgrade stays a
    // plain HTTP answer.
    EXPECT_FALSE(response.on_upgrade);
    EXPECT_THAT(log.text(), HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::reverse_proxy: Failed to handle "
                                      "WebSocket upgrade: " +
                                      c.error + "\n"));
  }
}

TEST(WebSocketUpgradeTest, GivesUpWhenTheConnectionIsNeverHandedOver) {
  testing::IoThreads io{3};
  LogSince log;
  WebSocketSettings settings;
  // Shortened from the default of 5 s so that the test does not have to sit through it.
  settings.handover_timeout = 200ms;
  // Taken before the upgrade is handled, so the measured time cannot come out shorter than the
  // limit that starts inside the call.
  auto started = std::chrono::steady_clock::now();
  {
    // The response is destroyed at the end of this block without its on_upgrade being called,
    // while the connection task is already waiting for the handover.
    Response dropped =
        handle_websocket_upgrade(request_with(upgrade_headers()), "http://127.0.0.1:9", io.executor(), settings);
  }
  std::string text = log.wait_for("WebSocket connection error: ");
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(text, HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::reverse_proxy: WebSocket connection error: "
                              "the connection was not handed over within 200 ms after the upgrade\n"));
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(waited, settings.handover_timeout);
}

// Pins the defaults without waiting for them, as the timing test above runs with a shortened
// limit.
TEST(WebSocketUpgradeTest, TimeLimitsAreFiveSecondsByDefault) {
  const WebSocketSettings settings;
  EXPECT_EQ(settings.handover_timeout, 5s);
  EXPECT_EQ(settings.upstream_timeout, 5s);
}


}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
