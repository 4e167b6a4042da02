// WebSocket upgrades through the proxy: the upgrade test, the proxy's own
// answer, and the relay between a WebSocket client and server that are not
// ours (the `ws` package on Node.js, see testing/ws_peer/).
#include "codesys_visu_proxy/websocket/upgrade.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/codesys_visu_proxy.hpp"
#include "codesys_visu_proxy/testing/test_support.hpp"
#include "log/log.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"

// Handed to posix_spawnp so that the node processes get this process's environment.
extern char** environ;

namespace karvel_bridge::codesys_visu_proxy {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// --- Log capture -------------------------------------------------------------

// All records of this test binary go, without colours, to a memfd.
class LogCapture : public ::testing::Environment {
 public:
  // Installs the process-wide logger before the first test runs. The level is Trace because many
  // tests look for TRACE records, and colours are off so that plain substrings match. The
  // close-on-exec flag keeps the log out of the node processes.
  void SetUp() override {
    fd_ = ::memfd_create("ws-test-log", MFD_CLOEXEC);
    ASSERT_TRUE(karvel::log::install_global_subscriber(
                    {.max_level = karvel::log::Level::Trace, .ansi = false, .fd = fd_})
                    .ok());
  }
  // Reads the whole log from its start. pread takes its own offset and leaves that of the
  // descriptor alone, so reading does not move the place where the next record is written.
  static std::string text() {
    std::string out;
    char buf[65536];
    off_t off = 0;
    // Ends at the end of the file (0) or on an error (-1); either way the text read so far is
    // returned.
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Static, so that text() works without the environment object, which GoogleTest owns.
  static inline int fd_ = -1;
};
// Registered while globals are initialised, before main runs the tests. GoogleTest takes ownership
// and deletes the object; the variable exists only for its initialiser.
[[maybe_unused]] auto* const log_capture = ::testing::AddGlobalTestEnvironment(new LogCapture);

// The log written after a point in the test.
class LogSince {
 public:
  // Remembers the current length of the log. Tests create this object before the action they
  // watch, or its first records would be cut off.
  LogSince() : start_(LogCapture::text().size()) {}
  std::string text() const { return LogCapture::text().substr(start_); }
  // Waits until `needle` shows up, for at most `timeout`.
  std::string wait_for(std::string_view needle, std::chrono::milliseconds timeout = 10s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string t;
    // The log is read before the clock is checked, so even an expired timeout gives one look at
    // it. On a timeout the text is returned without the needle, and the caller's assertion then
    // prints what was logged instead.
    while ((t = text()).find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return t;
  }

 private:
  std::size_t start_;
};

// --- The proxy -----------------------------------------------------------------

// The proxy on a loopback port, addressed by WebSocket URLs.
class Front : public testing::ServedProxy {
 public:
  // Connections spread over the runtime's workers, as in the service.
  Front(karvel::platform::Runtime& runtime, const std::string& proxy_target, ServerSettings settings = {})
      : ServedProxy(runtime.executor(), proxy_target, runtime.worker_executors(), settings) {}
  // `path` is appended as it is, so it has to bring its leading slash.
  std::string url(std::string_view path = "/") const { return fmt::format("ws://127.0.0.1:{}{}", port(), path); }
};

// --- Node.js peers -------------------------------------------------------------

std::filesystem::path peer_dir() { return std::filesystem::path(__FILE__).parent_path().parent_path() / "testing" / "ws_peer"; }

// A `node peer.js ...` process whose standard output is read line by line.
class NodePeer {
 public:
  // Connects the child's standard input and output to two pipes and leaves its standard error as
  // inherited, so node's own error messages show up in the test output.
  explicit NodePeer(std::vector<std::string> args) {
    int fds[2];
    int in[2];
    // Close-on-exec keeps these descriptors out of other child processes. The copies made by dup2
    // below do not carry the flag, so the child keeps just its ends, as descriptors 0 and 1.
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::string script = (peer_dir() / "peer.js").string();
    std::vector<std::string> all{"node", script};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of `all`, which must not change until the spawn is done.
    // The null pointer at the end closes the argument list.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Looks `node` up in PATH. The result is kept and checked only after the parent's copies of
    // the child's ends have been closed.
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    // With the child's ends closed in this process, the child holds the only write end of its
    // output, so a read sees end of file once it exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(in[0]);
    out_ = fds[0];
    in_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start node");
  }
  ~NodePeer() {
    // kill() with -1 would signal every process it may reach, so the pid has to be a real one. The
    // wait after SIGKILL reaps the child, which would otherwise remain as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(in_);
  }

  void write_line(std::string_view line) {
    std::string text = std::string(line) + "\n";
    // A partial write counts as a failure too; the lines sent here are a few bytes long and fit
    // the pipe at once.
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
  }

  // The next line of output, or nothing when none came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 20s) {
    // One deadline covers the whole call, however many reads it takes to complete a line.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the pipe is polled, because one read may bring several
      // lines: after "a\nb\n" this call returns "a" and the next returns "b" without reading.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout and an interrupted poll both go back to the top, where the time left decides
      // whether to try again.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // At end of file an unfinished last line stays in the buffer and is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Lines until one contains `needle` (included); empty when it never came.
  std::vector<std::string> read_until(std::string_view needle, std::chrono::milliseconds timeout = 20s) {
    // The timeout applies to each line anew, so a peer that keeps talking can hold this call for
    // longer. All lines read are consumed, even when the needle never comes and the result is
    // empty.
    std::vector<std::string> lines;
    while (auto line = read_line(timeout)) {
      lines.push_back(*line);
      if (line->find(needle) != std::string::npos) return lines;
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
};

// The echo server and the port it listens on.
struct EchoServer {
  NodePeer peer;
  unsigned short port = 0;
  // Options: "deflate" accepts the client's permessage-deflate offer, "ping"
  // sends each new connection a Ping.
  explicit EchoServer(const std::vector<std::string>& options = {}) : peer(with_options(options)) {
    // The server's first line carries its port as JSON. Waiting for it here means that target() is
    // usable as soon as the constructor returns.
    auto line = peer.read_line();
    if (!line) throw std::runtime_error("the echo server did not start");
    auto pos = line->find("\"port\":");
    if (pos == std::string::npos) throw std::runtime_error("the echo server said: " + *line);
    // Skips the 7 characters of "port": with its quotes and colon. stoi stops at the first
    // character that is not a digit, so the rest of the JSON does no harm.
    port = static_cast<unsigned short>(std::stoi(line->substr(pos + 7)));
  }
  std::string target() const { return fmt::format("http://127.0.0.1:{}", port); }

 private:
  // Static because it runs in the constructor's initialiser list, before the object is complete.
  static std::vector<std::string> with_options(const std::vector<std::string>& options) {
    std::vector<std::string> args{"server"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
};

// Puts the line ends back that read_line removed, so that one substring check can cover all
// events.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without node skips these tests, whereas node without the ws package fails them, so
    // an incomplete setup is noticed.
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(std::filesystem::exists(peer_dir() / "node_modules" / "ws"))
        << "the ws package is missing: run scripts/install-deps.sh --test";
  }
  // A fixture member outlives the locals of the test body, so the runtime is still there while a
  // Front and its connections are torn down.
  karvel::platform::Runtime io_{3};
};

// --- The upgrade test ----------------------------------------------------------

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
  const Headers key_version{{"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"sec-websocket-version", "13"}};
  // Takes the headers by value and adds the key and version behind them, so a case cannot alter
  // the shared pair.
  auto with = [&](Headers h) {
    h.insert(h.end(), key_version.begin(), key_version.end());
    return h;
  };
  // Blanks around a listed token are ignored ("keep-alive ,\tupgrade " passes), but `upgrade` is
  // compared untrimmed. Non-ASCII text after a valid token still spoils the whole `connection`
  // value.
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
  for (const Case& c : cases) EXPECT_EQ(is_websocket_upgrade(request_with(c.headers)), c.expected) << c.name;
  // Any method.
  EXPECT_TRUE(is_websocket_upgrade(request_with(cases[0].headers, "POST")));
}

TEST(WebSocketUpgradeTest, LogsEachCheck) {
  LogSince log;
  // The return value is ignored on purpose: this request fails two of the four conditions, and
  // only the record about them matters here.
  is_websocket_upgrade(request_with({{"upgrade", "websocket"}, {"sec-websocket-version", "13"}}));
  EXPECT_THAT(log.text(), HasSubstr("TRACE karvel_bridge::codesys_visu_proxy::reverse_proxy: WebSocket upgrade check: "
                                    "upgrade: true, connection: false, websocket key: false, websocket version: true\n"));
}

TEST(WebSocketUpgradeTest, AcceptValue) {
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(websocket_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The key is taken as it is, blanks included.
  EXPECT_NE(websocket_accept_value(" dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // No key still hashes the GUID, and 20 digest bytes encode to 28 characters.
  EXPECT_EQ(websocket_accept_value("").size(), 28u);
}

// Follows a target through both steps: joining it with the request's path, then splitting the
// result into the parts needed to connect and to fill the `host` header.
TEST(WebSocketUpgradeTest, UpstreamUrl) {
  EXPECT_EQ(upstream_websocket_url("http://127.0.0.1:65530", "/webvisu/ws?x=1%20y"),
            "ws://127.0.0.1:65530/webvisu/ws?x=1%20y");
  // Slashes at the end of the target are dropped before the path is added, so "//" and "/ws" join
  // to a single "/ws".
  EXPECT_EQ(upstream_websocket_url("http://plc.local:8080//", "/ws"), "ws://plc.local:8080/ws");
  // An empty path adds nothing, not even a slash; the parser below turns a missing path into "/".
  EXPECT_EQ(upstream_websocket_url("http://127.0.0.1:65530", ""), "ws://127.0.0.1:65530");

  struct Case {
    std::string url;
    std::string host, host_header, path;
    std::uint16_t port;
  };
  // The header leaves out the default port 80 but names any other. An IPv6 host loses its brackets
  // for connecting and keeps them in the header, and a blank in the path becomes %20.
  for (const Case& c : std::vector<Case>{
           {"ws://127.0.0.1:65530/ws?a=b", "127.0.0.1", "127.0.0.1:65530", "/ws?a=b", 65530},
           {"ws://127.0.0.1:80", "127.0.0.1", "127.0.0.1", "/", 80},
           {"ws://[::1]:8080/x", "::1", "[::1]:8080", "/x", 8080},
           {"ws://plc.local/a b", "plc.local", "plc.local", "/a%20b", 80},
           // The host as the parsed URL names it: a domain in lower case, an
           // IPv6 literal in its canonical form.
           {"ws://PLC.Local:8080/x", "plc.local", "plc.local:8080", "/x", 8080},
           {"ws://[0:0::1]/x", "::1", "[::1]", "/x", 80},
       }) {
    auto parsed = parse_websocket_url(c.url);
    // The text after << is evaluated only when the assertion fails, which is when the variant does
    // hold the error string.
    ASSERT_TRUE(std::holds_alternative<WebSocketUpstream>(parsed)) << c.url << ": " << std::get<std::string>(parsed);
    const auto& t = std::get<WebSocketUpstream>(parsed);
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.host_header, c.host_header) << c.url;
    EXPECT_EQ(t.path, c.path) << c.url;
  }
  // A missing host is reported even when a port is given, and "80a" is refused as a whole instead
  // of being read as 80.
  for (const auto& [url, error] : std::vector<std::pair<std::string, std::string>>{
           {"ws:///ws", "Missing host in URL"},
           {"ws://:8080/ws", "Missing host in URL"},
           {"ws://127.0.0.1:99999/ws", "invalid port number"},
           {"ws://127.0.0.1:80a/ws", "invalid port number"},
           {"ws://[::1/ws", "invalid IPv6 address"},
           {"ws://bad host/ws", "invalid domain character"},
       }) {
    auto parsed = parse_websocket_url(url);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << url;
    EXPECT_EQ(std::get<std::string>(parsed), error) << url;
  }
}

// The default key is the example from RFC 6455, so its accept value is known. A test passes
// another key to reach the refusal.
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
  // No server is started for this target: the 101 and all records checked below come from the call
  // itself, not from the detached task behind it.
  Response response = handle_websocket_upgrade(request, "http://127.0.0.1:65530", io.executor());
  EXPECT_EQ(response.status, 101);
  EXPECT_EQ(response.headers, (Headers{{"upgrade", "websocket"},
                                       {"connection", "Upgrade"},
                                       {"sec-websocket-accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}));
  EXPECT_EQ(response.body.data().size(), 0u);
  EXPECT_TRUE(response.on_upgrade);
  const std::string prefix = "TRACE karvel_bridge::codesys_visu_proxy::reverse_proxy: ";
  // The records must follow one another without a gap. They show the query string kept in the URL,
  // the `host` replaced and the cookie's value masked.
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

// Checks all three places where a refusal shows: the response body, the missing callback and the
// ERROR record, each with the same error text.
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
    // Created inside the loop so that a record from an earlier case cannot satisfy a later one.
    LogSince log;
    Response response = handle_websocket_upgrade(request_with(upgrade_headers(c.key)), c.target, io.executor());
    EXPECT_EQ(response.status, 500);
    auto body = response.body.data();
    EXPECT_EQ(std::string(body.begin(), body.end()), "WebSocket upgrade failed: " + c.error);
    EXPECT_FALSE(response.on_upgrade);
    EXPECT_THAT(log.text(), HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::reverse_proxy: Failed to handle "
                                      "WebSocket upgrade: " +
                                      c.error + "\n"));
  }
}

// Runs with the default settings, so it really waits for the 5 s handover limit.
TEST(WebSocketUpgradeTest, GivesUpWhenTheConnectionIsNeverHandedOver) {
  testing::IoThreads io{3};
  LogSince log;
  auto started = std::chrono::steady_clock::now();
  {
    // `dropped` dies at the closing brace with its callback unused, which leaves the waiting task
    // with nothing but its timer.
    Response dropped = handle_websocket_upgrade(request_with(upgrade_headers()), "http://127.0.0.1:9", io.executor());
  }
  std::string text = log.wait_for("WebSocket connection error: ");
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(text, HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::reverse_proxy: WebSocket connection error: "
                              "the connection was not handed over within 5 s after the upgrade\n"));
  // The lower bound sits 100 ms under the limit and the upper one 2 s above it, to allow for timer
  // and scheduling differences while still telling 5 s from a much shorter or longer wait.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 7s);
}

// --- The relay, between real peers -------------------------------------------------

// The client's echo scenario through `front`: its result line and the
// upstream's events up to the Close.
std::pair<std::string, std::string> echo_through(const Front& front, EchoServer& upstream, std::string_view path,
                                                 std::string scenario = "echo") {
  // The client process lives only as long as this function and is killed on return, by which time
  // its result has been read.
  NodePeer client({"client", front.url(path), std::move(scenario)});
  std::string result = client.read_line().value_or("no result");
  // Reads from the upstream's output up to its first close event and consumes those lines. The
  // second string is empty if no close was reported, which makes the callers' substring checks
  // fail.
  return {result, joined(upstream.peer.read_until("\"event\":\"close\""))};
}

TEST_F(RelayTest, EchoesTextBinaryAndLargeMessagesAndForwardsTheCloseWithoutCode) {
  EchoServer upstream;
  Front front(io_, upstream.target());
  LogSince log;
  // The query string is part of the path so that the test can see it arrive upstream unchanged.
  auto [result, events] = echo_through(front, upstream, "/webvisu/ws?x=1");
  EXPECT_THAT(result, HasSubstr("\"ok\":true"));
  // The handshake reached the upstream at the same path, `host` first and
  // set to the upstream, the browser's headers after it, unchanged.
  EXPECT_THAT(events, HasSubstr(fmt::format("\"url\":\"/webvisu/ws?x=1\",\"headers\":[\"host\",\"127.0.0.1:{}\"",
                                            upstream.port)));
  EXPECT_THAT(events, HasSubstr("\"x-probe\",\"relay-test\""));
  EXPECT_THAT(events, HasSubstr("\"cookie\",\"session=abc\""));
  // The client's own `Host`, which names the proxy, must not travel along next to the replaced
  // one.
  EXPECT_THAT(events, Not(HasSubstr(fmt::format("\"Host\",\"127.0.0.1:{}\"", front.port()))));
  // The check mark takes three bytes in UTF-8, so this also shows that text beyond ASCII survives
  // the relay.
  EXPECT_THAT(events, HasSubstr("\"text\":\"hello through the relay \u2713\""));
  EXPECT_THAT(events, HasSubstr("{\"event\":\"message\",\"binary\":true,\"length\":256}"));
  // Skips the 14 characters of "big_sha256":" and takes the 64 hex digits of a SHA-256. Comparing
  // digests proves the 10 MiB message (10485760 bytes) intact without printing it.
  auto sha = result.substr(result.find("\"big_sha256\":\"") + 14, 64);
  EXPECT_THAT(events, HasSubstr(fmt::format("\"length\":10485760,\"sha256\":\"{}\"", sha)));
  // The client's Close 1000 "bye from client" arrives without code or reason.
  EXPECT_THAT(events, HasSubstr("{\"event\":\"close\",\"code\":1005,\"reason\":\"\"}"));
  // The client got its Close answered by the proxy's engine.
  EXPECT_THAT(result, HasSubstr("\"close\":{\"code\":1000"));

  // The proxy writes this record from its own threads, possibly after the client has reported its
  // result, so the test has to wait for it.
  std::string text = log.wait_for("WebSocket connection closed gracefully\n");
  const std::string closed = "TRACE karvel_bridge::codesys_visu_proxy::reverse_proxy: WebSocket connection closed gracefully\n";
  EXPECT_THAT(log.wait_for(closed + closed), HasSubstr(closed + closed));
  EXPECT_THAT(text, Not(HasSubstr("ERROR")));
}

TEST_F(RelayTest, UpstreamThatCompressesIsRelayed) {
  // The client offers permessage-deflate (as browsers do); the offer goes
  // upstream, which accepts it, while the client's side stays uncompressed.
  EchoServer upstream({"deflate"});
  Front front(io_, upstream.target());
  LogSince log;
  auto [result, events] = echo_through(front, upstream, "/ws", "echo-small");
  EXPECT_THAT(result, HasSubstr("\"ok\":true"));
  // The first check shows the offer reaching the upstream, the second that the upstream settled on
  // it for this connection.
  EXPECT_THAT(events, HasSubstr("\"Sec-WebSocket-Extensions\",\"permessage-deflate"));
  EXPECT_THAT(events, HasSubstr("\"extensions\":\"permessage-deflate"));
  // A relay that mixed up compressed and plain messages would end with an ERROR record, so its
  // absence matters as much as the graceful end.
  EXPECT_THAT(log.wait_for("WebSocket connection closed gracefully\n"), Not(HasSubstr("ERROR")));
}

TEST_F(RelayTest, PingIsAnsweredByTheProxyAndForwarded) {
  EchoServer upstream;
  Front front(io_, upstream.target());
  NodePeer client({"client", front.url("/ws"), "ping"});
  auto result = client.read_line();
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, HasSubstr("\"ok\":true"));
  // One Ping brings two Pongs with the same payload: one from the proxy at once, and one from the
  // upstream, which answered the forwarded Ping.
  EXPECT_THAT(*result, HasSubstr("\"pongs\":[\"probe-1\",\"probe-1\"]"));
  // The upstream saw the Ping itself, with its payload, so the proxy did not just answer and
  // swallow it.
  EXPECT_THAT(joined(upstream.peer.read_until("\"event\":\"ping\"")), HasSubstr("\"data\":\"probe-1\""));
}

TEST_F(RelayTest, UpstreamPingIsAnsweredByTheProxyAndForwarded) {
  // The proxy's own Pong to the upstream must be masked, as a client's
  // frames are, or the upstream would refuse it.
  EchoServer upstream({"ping"});
  Front front(io_, upstream.target());
  LogSince log;
  // The events end at the upstream's close, so only Pongs that arrived before it are counted
  // below.
  auto [result, events] = echo_through(front, upstream, "/ws", "echo-small");
  EXPECT_THAT(result, HasSubstr("\"ok\":true"));
  const std::string pong = "{\"event\":\"pong\",\"data\":\"from-upstream\"}";
  std::size_t pongs = 0;
  // Each search starts one character after the last match, so every occurrence is counted once
  // until find() returns npos.
  for (std::size_t pos = events.find(pong); pos != std::string::npos; pos = events.find(pong, pos + 1)) ++pongs;
  EXPECT_EQ(pongs, 2u) << events;  // the proxy's and the client's
  EXPECT_THAT(events, Not(HasSubstr("\"event\":\"error\"")));
  EXPECT_THAT(log.wait_for("WebSocket connection closed gracefully\n"), Not(HasSubstr("ERROR")));
}

TEST_F(RelayTest, UpstreamDownGives101ThenADropWithoutClose) {
  // A port on which nothing listens.
  unsigned short port;
  {
    // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of the
    // block, so a later connect to that port is refused.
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
  // 1006 is never sent in a frame; a WebSocket client reports it itself when the connection ends
  // without a Close.
  EXPECT_THAT(*result, HasSubstr("\"close\":{\"code\":1006"));
  // The failure happens before a relay starts, so it is logged as a connection error and not as a
  // failed task of one direction.
  EXPECT_THAT(log.wait_for("WebSocket connection error: "),
              HasSubstr("ERROR karvel_bridge::codesys_visu_proxy::reverse_proxy: WebSocket connection error: "
                        "Connection refused (os error 111)\n"));
}

TEST_F(RelayTest, SilentUpstreamTimesOutAfterFiveSeconds) {
  // Accepts TCP connections (the kernel does) but never answers.
  tcp::acceptor silent(io_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  // The connect succeeds through the listen queue although accept is never called, so it is the
  // upgrade answer that never comes.
  Front front(io_, fmt::format("http://127.0.0.1:{}", silent.local_endpoint().port()));
  LogSince log;
  NodePeer client({"client", front.url("/ws"), "dropped"});
  auto result = client.read_line();
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, HasSubstr("\"close\":{\"code\":1006"));
  // Skips the 12 characters of "closed_ms": and reads the number after it, which the client
  // measured itself.
  auto closed_ms = std::stoi(result->substr(result->find("\"closed_ms\":") + 12));
  // Accepts some slack on both sides of the 5 s upstream limit, which covers the connect and the
  // handshake together.
  EXPECT_GE(closed_ms, 4900);
  EXPECT_LT(closed_ms, 7000);
  EXPECT_THAT(log.wait_for("WebSocket connection error: "),
              HasSubstr("WebSocket connection error: upstream WebSocket connect and handshake timed out after 5 s\n"));
}

// A handshake request for /ws with these `upgrade` and `connection` values.
std::string handshake(std::string_view upgrade = "websocket", std::string_view connection = "Upgrade",
                      bool offer_compression = false) {
  // The key is fixed so that the expected accept value is too. The last placeholder is either
  // empty or a complete header line with its own line end, so the blank line that ends the head is
  // always there.
  return fmt::format(
      "GET /ws HTTP/1.1\r\nhost: x\r\nupgrade: {}\r\nconnection: {}\r\n"
      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n{}\r\n",
      upgrade, connection, offer_compression ? "sec-websocket-extensions: permessage-deflate\r\n" : "");
}

// Sends `bytes` to the proxy at once and returns all it answers until it
// closes the connection.
std::string exchange(unsigned short port, std::string_view bytes) {
  // All calls on this socket block, so the context only has to exist and is never run.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;  // the proxy may close before it took all
  // A write error is ignored because the answer is still worth reading: the proxy may refuse an
  // oversized message while its bytes are on their way.
  asio::write(socket, asio::buffer(bytes), ec);
  // Returns only once the proxy has closed, so requests that end as plain HTTP have to ask for
  // `close`, or this would wait on a kept-alive connection.
  return testing::read_until_closed(socket);
}

// A masked frame header (mask key 0, so the payload goes as it is).
std::string frame_head(unsigned char first, std::uint64_t length) {
  std::string head{static_cast<char>(first)};
  // Lengths below 126 fit the second byte itself; 126 there announces a 2-byte length and 127 an
  // 8-byte one.
  int bytes = length < 126 ? 0 : length < 65536 ? 2 : 8;
  // 0x80 is the mask bit, which a client has to set; without it the proxy refuses the frame.
  head.push_back(static_cast<char>(0x80 | (bytes == 0 ? length : bytes == 2 ? 126 : 127)));
  // Writes the length with its highest byte first: 16 MiB + 1 is 0x01000001 and goes out as 00 00
  // 00 00 01 00 00 01. For short lengths the shift starts at -8 and the loop adds nothing.
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xff));
  return head + std::string(4, '\0');
}

// With both relays: frames passed through, and messages through the engine
// (the upstream accepts compression, which the client offered).
TEST_F(RelayTest, AnswersExactlyAndRefusesOversizedAndUnmaskedInput) {
  // Whether the upstream accepts compression decides which relay is used, and both have to refuse
  // bad input with the same bytes and the same error text.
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
    // The first frame has opcode 2 without the FIN bit, the next three are continuations (0x00),
    // and 0x80 marks the last one. Each frame is within its own limit; only the sum, 64 MiB + 1,
    // is too long.
    for (int i = 0; i < 3; ++i) too_long += frame_head(0x00, 16u << 20) + std::string(16u << 20, 'm');
    too_long += frame_head(0x80, 1) + "m";
    // 0x82 and 0x81 are complete binary and text frames. Each expected Close is 88 02 and the
    // code, unmasked as a server sends it: 03 f1 is 1009, 03 ea is 1002 and 03 ef is 1007.
    const Case cases[] = {
        {"frame over 16 MiB", frame_head(0x82, (16u << 20) + 1), "WebSocket frame larger than the 16 MiB limit",
         "\x88\x02\x03\xf1"},
        {"unmasked frame", std::string("\x82\x02hi", 4), "The WebSocket frame was unmasked", "\x88\x02\x03\xea"},
        {"message over 64 MiB", too_long, "The WebSocket message exceeded the locally configured limit",
         "\x88\x02\x03\xf1"},
        {"text that is not UTF-8", frame_head(0x81, 2) + "\xff\xfe", "The WebSocket frame payload was not valid utf8",
         "\x88\x02\x03\xef"},
    };
    // Compared byte for byte, so an additional header, such as a confirmed extension, would fail
    // the test.
    const std::string accepted =
        "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
        "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    for (const Case& c : cases) {
      LogSince log;
      // Handshake and frames go out in one write, so the proxy may receive frame bytes together
      // with the request head and has to pass them on to the relay. The 16 MiB case sends only a
      // header: the announced length alone gets it refused.
      std::string seen = exchange(front.port(), handshake("websocket", "Upgrade", compressed) + c.bytes);
      // The proxy's own answer: status 101 and exactly these three headers,
      // then a Close with the code that says what was wrong (1009 too big,
      // 1002 protocol error, 1007 not UTF-8), and nothing after it.
      EXPECT_TRUE(seen.starts_with(accepted)) << c.name << ": " << seen.substr(0, 300);
      // min() keeps substr from throwing when less than the expected head came back; the
      // comparison with the Close then fails normally.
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
  // The thread is the last member to be initialised, since it uses the context and the acceptor at
  // once. `answer` is captured by copy because the parameter is gone when the thread reads it.
  explicit ScriptedUpstream(std::string answer)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), thread_([this, answer] {
          boost::system::error_code ec;
          tcp::socket socket(io_);
          acceptor_.accept(socket, ec);
          if (ec) return;
          std::string request;
          // Waits for the blank line that ends the request head, so the answer does not overtake
          // the handshake. The socket closes when the lambda returns.
          asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
          asio::write(socket, asio::buffer(answer), ec);
        }) {}
  ~ScriptedUpstream() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends an accept still waiting
    // Has to happen before the members are destroyed, as the thread still uses the acceptor, and
    // destroying a joinable std::thread would terminate the program.
    thread_.join();
  }
  std::string target() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

 private:
  // The declaration order is the construction order: context, then acceptor, then the thread that
  // needs both.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST_F(RelayTest, UpstreamHandshakeMustBeAValid101) {
  struct Case {
    std::string answer;
    std::string error;
  };
  // Each answer breaks a different part: the status, the `upgrade` value and the accept value. The
  // second one carries the correct accept value, so it can only fail for its `upgrade`.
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
    // Created per case because a scripted upstream serves a single connection.
    ScriptedUpstream upstream(c.answer);
    Front front(io_, upstream.target());
    LogSince log;
    // The client gets its 101 in every case, since the proxy answers before it has heard from the
    // upstream.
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
  // The list in `upgrade` fails the whole-value comparison, so the request takes the ordinary
  // proxy path. `close` makes the connection end after the answer, which exchange() waits for.
  std::string answer = exchange(front.port(), handshake("websocket, h2c", "Upgrade, close"));
  // A plain request carries no `upgrade` or `connection` upstream: the echo
  // server sees no upgrade at all and says so.
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 426 Upgrade Required\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nUpgrade Required"));
}

TEST_F(RelayTest, FailedUpgradeBecomesTheFallbackPage) {
  // The blank in the host makes the upstream URL unparsable, so the upgrade fails before any
  // connection is tried.
  Front front(io_, "http://bad host:80");
  LogSince log;
  std::string answer = exchange(front.port(), handshake("websocket", "Upgrade, close"));
  // The 500 from the upgrade handler does not reach the client: the proxy puts its fallback page
  // with status 200 in its place, and only the log names the cause.
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(answer, HasSubstr("No CODESYS Visualization/WebVisu deployed"));
  EXPECT_THAT(log.text(), HasSubstr("Failed to handle WebSocket upgrade: invalid domain character\n"));
}

TEST_F(RelayTest, ConnectionsOutliveTheServersGracefulStop) {
  EchoServer upstream;
  // Held by a pointer so that the test can destroy the proxy while the WebSocket connection is
  // still in use.
  auto front = std::make_unique<Front>(io_, upstream.target());
  NodePeer client({"client", front->url("/ws"), "hold"});
  // Waits until the client is connected; stopping earlier could catch the connection before its
  // upgrade.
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
  // The upstream's event proves that the message crossed the relay after the Front was gone. The
  // connection now lives on the fixture's runtime alone.
  EXPECT_THAT(joined(upstream.peer.read_until("\"text\":\"after the stop\"")), HasSubstr("after the stop"));
}

// The server's time limits are for connections that wait for a request: a
// relayed WebSocket connection that stays quiet for longer still relays.
TEST_F(RelayTest, ConnectionsOutliveTheServersTimeLimits) {
  EchoServer upstream;
  ServerSettings limits;
  // Both limits are far below the pause further down, so a limit still applied after the upgrade
  // would cut the connection.
  limits.request_head_timeout = 200ms;
  limits.keep_alive_timeout = 300ms;
  Front front(io_, upstream.target(), limits);
  NodePeer client({"client", front.url("/ws"), "hold"});
  auto ready = client.read_line();
  ASSERT_TRUE(ready);
  ASSERT_THAT(*ready, HasSubstr("\"ready\":true"));
  // Four times 300 ms is 1.2 s of silence, which exceeds both limits.
  std::this_thread::sleep_for(4 * limits.keep_alive_timeout);
  // Makes the client go on with its exchange, which can only succeed if the connection survived
  // the pause.
  client.write_line("go");
  auto result = client.read_line();
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, HasSubstr("\"ok\":true"));
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
