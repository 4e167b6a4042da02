// The one parser of the upstream's URLs, and what the client's target and
// the WebSocket's upstream take from it: the client keeps the host as the
// proxy target writes it, the WebSocket side the host as the parsed URL
// names it (a domain in lower case, an IPv6 literal in its canonical form).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codesys_visu_proxy/http/upstream_url.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

// Runs one table of accepted targets and one of refused ones through UpstreamTarget::parse.
TEST(UpstreamUrl, TheClientsTarget) {
  struct Case {
    std::string uri;
    std::string host;
    std::uint16_t port;
    std::string host_header;  // the port only when it is not 80
  };
  // "[::1]:80" loses its port in the header because 80 is the default even when written.
  // "PLC.Local" is lowered for connecting but keeps its capitals in the header.
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:65530", "127.0.0.1", 65530, "127.0.0.1:65530"},
           {"http://[::1]:8080", "::1", 8080, "[::1]:8080"},
           {"http://[::1]:80", "::1", 80, "[::1]"},
           {"http://127.0.0.1:80", "127.0.0.1", 80, "127.0.0.1"},
           {"http://plc.local", "plc.local", 80, "plc.local"},
           {"http://PLC.Local:8080", "plc.local", 8080, "PLC.Local:8080"},
       }) {
    auto target = UpstreamTarget::parse(c.uri);
    // ASSERT leaves the test on failure, so the lines below never read a value that is not there.
    ASSERT_TRUE(target) << c.uri << ": " << target.error().message();
    EXPECT_EQ(target->host, c.host) << c.uri;
    EXPECT_EQ(target->port, c.port) << c.uri;
    EXPECT_EQ(target->host_header, c.host_header) << c.uri;
  }
  for (const auto& [uri, error] : std::vector<std::pair<std::string, std::string>>{
           {"http://::1:8080", "Missing host in URL"},
           {"http://a b:1", "invalid domain character"},
           {"http://:1", "Missing host in URL"},
           {"http://h:99999", "invalid port number"},
           {"ftp://h:1", "unsupported URL scheme"},
           {"ws://h:1", "unsupported URL scheme"},
           {"http://h:1/x", "path in the proxy target"},
           {"127.0.0.1:1", "relative URL without a base"},
       }) {
    auto target = UpstreamTarget::parse(uri);
    ASSERT_FALSE(target) << uri;
    EXPECT_EQ(target.error().message(), error) << uri;
  }
}

// Checks the joining of target and path first, then the parsing of such URLs into host, port,
// header and request target.
TEST(UpstreamUrl, TheWebSocketUpstream) {
  // The escape in the query must survive unchanged.
  EXPECT_EQ(upstream_websocket_url("http://127.0.0.1:65530", "/webvisu/ws?x=1%20y"),
            "ws://127.0.0.1:65530/webvisu/ws?x=1%20y");
  // Both trailing slashes go, so the path's own slash is the only one left.
  EXPECT_EQ(upstream_websocket_url("http://plc.local:8080//", "/ws"), "ws://plc.local:8080/ws");
  EXPECT_EQ(upstream_websocket_url("http://127.0.0.1:65530", ""), "ws://127.0.0.1:65530");

  struct Case {
    std::string url;
    std::string host, host_header, path;
    std::uint16_t port;
  };
  // Unlike the client's target, the header here carries the lowered "plc.local" and the canonical
  // "[::1]". The rows also cover the encoded space, the dropped user information and fragment, the
  // "/" for an empty path, and 443 as the default of wss.
  for (const Case& c : std::vector<Case>{
           {"ws://127.0.0.1:65530/ws?a=b", "127.0.0.1", "127.0.0.1:65530", "/ws?a=b", 65530},
           {"ws://127.0.0.1:80", "127.0.0.1", "127.0.0.1", "/", 80},
           {"ws://[::1]:8080/x", "::1", "[::1]:8080", "/x", 8080},
           {"ws://plc.local/a b", "plc.local", "plc.local", "/a%20b", 80},
           {"ws://user:pw@plc.local/x#frag", "plc.local", "plc.local", "/x", 80},
           {"wss://plc.local:443/x", "plc.local", "plc.local", "/x", 443},
           {"ws://PLC.Local:8080/x", "plc.local", "plc.local:8080", "/x", 8080},
           {"ws://[0:0::1]/x", "::1", "[::1]", "/x", 80},
       }) {
    auto parsed = WebSocketUpstream::parse(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->host_header, c.host_header) << c.url;
    EXPECT_EQ(parsed->path, c.path) << c.url;
  }
  for (const auto& [url, error] : std::vector<std::pair<std::string, std::string>>{
           {"ws:///ws", "Missing host in URL"},
           {"ws://:8080/ws", "Missing host in URL"},
           {"ws://127.0.0.1:99999/ws", "invalid port number"},
           {"ws://127.0.0.1:80a/ws", "invalid port number"},
           {"ws://[::1/ws", "invalid IPv6 address"},
           {"ws://[::1]x/ws", "invalid IPv6 address"},
           {"ws://bad host/ws", "invalid domain character"},
           {"http://127.0.0.1/ws", "unsupported URL scheme"},
       }) {
    auto parsed = WebSocketUpstream::parse(url);
    ASSERT_FALSE(parsed) << url;
    // Comparing the text rather than the enum value also pins the category's messages.
    EXPECT_EQ(parsed.error().message(), error) << url;
  }
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
