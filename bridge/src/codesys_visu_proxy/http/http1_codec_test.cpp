// The proxy's one HTTP/1 codec: the head and body readers against a peer
// that sends given bytes in given pieces, then closes or stays (what they
// leave in the buffer, which error they give); the head writer and the body
// pump against a peer that keeps what it receives (the exact bytes on the
// wire); and the framing rules of requests and answers.
#include <sys/ioctl.h>

#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "codesys_visu_proxy/http/http1_framing.hpp"
#include "codesys_visu_proxy/http/http1_parser.hpp"
#include "codesys_visu_proxy/http/http1_writer.hpp"
#include "codesys_visu_proxy/testing/test_support.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

// Waits until `reader` has taken in every byte written to it so far, or
// until `reading` is over: the next piece written then comes in a read of
// its own.
template <class Future>
void wait_taken(tcp::socket& reader, Future& reading) {
  // FIONREAD gives the bytes still waiting in the kernel's receive queue, so zero means that the
  // reader's last read took them all. The second condition matters when the coroutine has ended,
  // by an error or a complete message: nobody drains the socket any more, and waiting for an empty
  // queue alone would not succeed.
  karvel::test_support::eventually([&] {
    int queued = 0;
    ::ioctl(reader.native_handle(), FIONREAD, &queued);
    return queued == 0 || reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
}

// One peer's behaviour and the outcome wanted from read_head. A default `expected` means success,
// and only then is `left_in_buffer` compared.
struct HeadCase {
  const char* name;
  std::vector<std::string> pieces;  // written one after the other, each read before the next
  bool close_after;                 // the peer closes after the last piece
  error_code expected;
  std::string left_in_buffer;       // after a complete head
};

// Runs read_head on the io thread while this thread plays the peer. `isRequest` selects the start
// line the parser expects. Socket, buffer and parser are handed over by reference, so they have to
// stay alive in this frame while the coroutine runs.
template <bool isRequest>
void run_case(const HeadCase& c) {
  SCOPED_TRACE(c.name);
  testing::IoThreads io(1);
  auto [peer, socket] = testing::connected_pair(io);

  Http1Parser<isRequest> parser;
  // Small enough for the field of 300 letters to exceed it, while the other heads (49 bytes for
  // the longest request) stay well below.
  parser.header_limit(256);
  boost::beast::flat_buffer buffer;
  auto read = asio::co_spawn(io.executor(), read_head(socket, buffer, parser), asio::use_future);
  for (const std::string& piece : c.pieces) {
    asio::write(peer, asio::buffer(piece));
    // Without this wait the kernel could join two pieces into one read, and the case would no
    // longer show that a head is resumed across reads.
    wait_taken(socket, read);
  }
  if (c.close_after) peer.close();
  // A reader that waits for bytes that never come fails here after five seconds, where get() would
  // block forever. This matters most for cases that leave the peer open: the reader must see the
  // end of the head, or the error, from the bytes alone.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const error_code ec = read.get();
  EXPECT_EQ(ec, c.expected) << ec.message();
  // The parser stops at the empty line, so body bytes that came in the same read must still be in
  // the buffer, for read_body_some to find them there.
  if (!ec) {
    EXPECT_TRUE(parser.is_header_done());
    EXPECT_EQ(std::string(static_cast<const char*>(buffer.data().data()), buffer.size()), c.left_in_buffer);
  }
}

TEST(Http1HeadReader, RequestHeads) {
  const std::string head = "GET /a?b HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\n";
  // The cuts fall at awkward places: after 5 bytes the target is still to come ("GET /" then
  // "a?b"), and after 25 the host field has its name but not its value. The cut at 30 ends inside
  // the name content-length. Closing before a byte gives end_of_stream, an ordinary end of an idle
  // connection, while closing after some bytes gives partial_message.
  const HeadCase cases[] = {
      {"whole head with its body behind it", {head + "abc"}, false, {}, "abc"},
      {"head in three pieces", {head.substr(0, 5), head.substr(5, 20), head.substr(25)}, false, {}, ""},
      {"closed before a byte", {}, true, http::error::end_of_stream, ""},
      {"closed within the head", {head.substr(0, 30)}, true, http::error::partial_message, ""},
      {"head over the limit", {"GET / HTTP/1.1\r\nx: " + std::string(300, 'a') + "\r\n\r\n"}, false,
       http::error::header_limit, ""},
      {"not HTTP", {"NOT HTTP AT ALL\r\n\r\n"}, false, http::error::bad_version, ""},
  };
  for (const HeadCase& c : cases) run_case<true>(c);
}

TEST(Http1HeadReader, ResponseHeadLeavesTheBodyAndTheNextAnswer) {
  // The declared length of 2 plays no part yet: read_head leaves "hi" as well as the unfinished
  // second head in the buffer, in the order they came.
  const HeadCase c{"answer and the start of another",
                   {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhiHTTP/1.1 204 No Content\r\n"},
                   false,
                   {},
                   "hiHTTP/1.1 204 No Content\r\n"};
  run_case<false>(c);
}

// --- Bodies read -----------------------------------------------------------------

struct BodyCase {
  const char* name;
  std::string head;
  std::vector<std::string> pieces;  // after the head, each read before the next
  bool close_after;
  std::string body;       // what the reader gives, read 5 bytes at a time
  error_code expected;    // the error that ends it, if any
  std::string left_over;  // in the buffer after a complete body
};

// Reads a whole answer as a caller would: the head first, then the body with repeated calls that
// share one parser and one buffer. Both must carry over, as the read that completes the head may
// already hold body bytes and the parser remembers where in the body it stands.
void run_body_case(const BodyCase& c) {
  SCOPED_TRACE(c.name);
  testing::IoThreads io(1);
  auto [peer, socket] = testing::connected_pair(io);

  struct Outcome {
    std::string body;
    error_code error;
    std::string left_over;
  };
  auto read_all = [&socket]() -> Task<Outcome> {
    Http1Parser<false> parser;
    boost::beast::flat_buffer buffer;
    Outcome out;
    out.error = co_await read_head(socket, buffer, parser);
    // Smaller than the bodies, so that a full output buffer is part of the test: the 12 bytes of
    // "hello world!" need at least three reads, such as 5, 5 and 2.
    char piece[5];
    while (!out.error) {
      const BodyRead read = co_await read_body_some(socket, buffer, parser, asio::buffer(piece));
      // Appended before the error is looked at, because one read may give both bytes and an error.
      // A size of 0 without an error is the end of the body; a failed head skips the loop
      // altogether.
      out.body.append(piece, read.size);
      out.error = read.error;
      if (read.size == 0) break;
    }
    if (!out.error) out.left_over.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
    co_return out;
  };
  auto done = asio::co_spawn(io.executor(), read_all(), asio::use_future);
  asio::write(peer, asio::buffer(c.head));
  for (const std::string& piece : c.pieces) {
    // Waiting before each write, the first included, keeps the head in a read of its own. The last
    // piece needs no wait: bytes sent before a close still reach the reader ahead of the end of
    // the connection.
    wait_taken(socket, done);
    asio::write(peer, asio::buffer(piece));
  }
  if (c.close_after) peer.close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Outcome out = done.get();
  EXPECT_EQ(out.error, c.expected) << out.error.message();
  EXPECT_EQ(out.body, c.body);
  EXPECT_EQ(out.left_over, c.left_over);
}

TEST(Http1BodyReader, BodiesByTheirFraming) {
  const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  const std::string length = "HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n";
  const std::string until_close = "HTTP/1.1 200 OK\r\n\r\n";
  // In the split chunk case "7\r" ends one read and "\n world!" starts the next, so the parser
  // must hold its place within a size line; the 0 chunk then ends the body and "next" stays
  // behind. The same close is an error or not by framing: 5 of 12 declared bytes give
  // partial_message, while a body without a declared length simply ends there.
  const BodyCase cases[] = {
      {"length, with the next answer behind it", length, {"hello world!HTTP/1.1"}, false, "hello world!", {},
       "HTTP/1.1"},
      {"length, in pieces", length, {"hel", "lo wor", "ld!"}, false, "hello world!", {}, ""},
      {"length, cut short", length, {"hello"}, true, "hello", http::error::partial_message, ""},
      {"chunks with an extension, split inside a size line", chunked,
       {"5;x=1\r\nhello\r\n", "7\r", "\n world!\r\n0\r\n\r\nnext"}, false, "hello world!", {}, "next"},
      {"chunks cut short", chunked, {"5\r\nhel"}, true, "hel", http::error::partial_message, ""},
      {"a malformed chunk size", chunked, {"zz\r\nhello\r\n0\r\n\r\n"}, false, "", http::error::bad_chunk, ""},
      {"until the connection ends", until_close, {"hello", " world!"}, true, "hello world!", {}, ""},
  };
  for (const BodyCase& c : cases) run_body_case(c);
}

// --- Heads and bodies written ---------------------------------------------------------

// A body that gives its pieces one per read, then 0.
class PieceBody final : public BodyReader {
 public:
  explicit PieceBody(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  Task<std::size_t> read_some(asio::mutable_buffer out) override {
    if (pieces_.empty()) co_return 0;
    std::string& front = pieces_.front();
    // Copies no more than the smaller of the two buffers holds. With room for 4, "hello" gives
    // "hell" and keeps "o" for the next read; a read never spans two pieces, which is what fixes
    // the chunk boundaries the tests expect.
    const std::size_t n = asio::buffer_copy(out, asio::buffer(front));
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> pieces_;
};

// What write_body puts on the wire for `head` and `pieces` in `framing`, and
// the error it gives or throws ("" when none).
std::pair<std::string, std::string> written(std::string head, std::vector<std::string> pieces, Http1Framing framing) {
  testing::IoThreads io(1);
  auto [peer, socket] = testing::connected_pair(io);
  // The coroutine uses the lambda's captures by reference, so the lambda must outlive it; the
  // blocking get() below ensures that.
  auto write = [&]() -> Task<std::string> {
    PieceBody body(std::move(pieces));
    try {
      error_code ec = co_await write_body(socket, std::move(head), body, framing, 4);
      co_return ec ? ec.message() : "";
    } catch (const boost::system::system_error& e) {
      co_return e.code().message();
    }
  };
  // The peer starts reading only after the write is over, so head and body together must fit in
  // the socket buffers, or the write would wait forever.
  std::string error = asio::co_spawn(io.executor(), write(), asio::use_future).get();
  // Closing gives read_until_closed its end. Bytes already sent are still delivered, including
  // those of a body that then failed.
  socket.close();
  return {testing::read_until_closed(peer), error};
}

TEST(Http1Writer, HeadsCarryTheirStartLineFieldsAndFraming) {
  const Headers fields{{"accept", "*/*"}, {"x-two", "a"}, {"x-two", "b"}};
  // The fields handed to request() do not appear in the text by themselves: the head holds what
  // the later calls add, in call order, so host and the framing come before the copied fields.
  EXPECT_EQ(Http1Head::request("POST", "/a?b", fields)
                .field("host", "h:1")
                .framing_field(Http1Framing::chunked())
                .fields(fields)
                .finish(),
            "POST /a?b HTTP/1.1\r\nhost: h:1\r\ntransfer-encoding: chunked\r\naccept: */*\r\nx-two: a\r\n"
            "x-two: b\r\n\r\n");
  EXPECT_EQ(Http1Head::request("GET", "/", {}).framing_field(Http1Framing::of_length(0)).finish(),
            "GET / HTTP/1.1\r\ncontent-length: 0\r\n\r\n");
  // An empty reason is filled in for a known status such as 404. For 299 it stays empty, yet the
  // space after the code is kept, as the status line requires.
  EXPECT_EQ(Http1Head::status(10, 404, "", {}).finish(), "HTTP/1.0 404 Not Found\r\n\r\n");
  EXPECT_EQ(Http1Head::status(11, 299, "", {}).field("a", "b").finish(), "HTTP/1.1 299 \r\na: b\r\n\r\n");
  EXPECT_EQ(Http1Head::status(11, 200, "Fine", {}).finish(), "HTTP/1.1 200 Fine\r\n\r\n");
}

TEST(Http1Writer, BodiesGoInTheirFramingWithTheHeadInFront) {
  // Pieces of at most 4 bytes are read: "hello" takes two reads.
  EXPECT_EQ(written("H\r\n\r\n", {"hello", " world"}, Http1Framing::chunked()),
            std::make_pair(std::string("H\r\n\r\n4\r\nhell\r\n1\r\no\r\n4\r\n wor\r\n2\r\nld\r\n0\r\n\r\n"),
                           std::string()));
  // An empty body still needs its closing 0 chunk, or the receiver would go on waiting for one.
  EXPECT_EQ(written("H\r\n\r\n", {}, Http1Framing::chunked()),
            std::make_pair(std::string("H\r\n\r\n0\r\n\r\n"), std::string()));
  EXPECT_EQ(written("H\r\n\r\n", {"hello"}, Http1Framing::of_length(5)),
            std::make_pair(std::string("H\r\n\r\nhello"), std::string()));
  // Exactly the declared length: what comes after it is not read.
  EXPECT_EQ(written("", {"hello", "more"}, Http1Framing::of_length(5)),
            std::make_pair(std::string("hello"), std::string()));
  EXPECT_EQ(written("H\r\n\r\n", {}, Http1Framing::of_length(0)),
            std::make_pair(std::string("H\r\n\r\n"), std::string()));
  // The head and the 3 bytes are already on the wire when the body turns out short, so the failure
  // can only be reported to the caller, not taken back.
  EXPECT_EQ(written("H\r\n\r\n", {"hel"}, Http1Framing::of_length(5)),
            std::make_pair(std::string("H\r\n\r\nhel"),
                           make_error_code(http::error::partial_message).message()));
  EXPECT_EQ(written("H\r\n\r\n", {"hello", "!"}, Http1Framing::until_close()),
            std::make_pair(std::string("H\r\n\r\nhello!"), std::string()));
}

// --- Framing rules --------------------------------------------------------------------

TEST(Http1Framing, ForwardedRequestsAreFramedFromWhatWasRead) {
  using Kind = Http1Framing::Kind;
  struct Case {
    bool has_body;
    std::optional<std::uint64_t> content_length;
    Kind kind;
    std::uint64_t length;
  };
  // Zero and unknown are different lengths: a declared 0 stays a length with or without a body,
  // while an unknown one gives no framing at all or chunks, depending on whether there is a body.
  const Case cases[] = {
      {false, std::nullopt, Kind::None, 0},  {false, 0, Kind::Length, 0},    {true, 12, Kind::Length, 12},
      {true, std::nullopt, Kind::Chunked, 0}, {true, 0, Kind::Length, 0},
  };
  for (const Case& c : cases) {
    const Http1Framing framing = request_framing(c.has_body, c.content_length);
    EXPECT_EQ(framing.kind, c.kind);
    EXPECT_EQ(framing.length, c.length);
  }
}

// Stands in for a body of unknown content: frame_answer asks only whether the body is a stream and
// never reads it.
class EmptyStream final : public BodyReader {
 public:
  Task<std::size_t> read_some(asio::mutable_buffer) override { co_return 0; }
};

TEST(Http1Framing, AnswersAreFramedForTheirClient) {
  using Kind = Http1Framing::Kind;
  struct Case {
    const char* name;
    std::string method;
    unsigned request_version;
    unsigned status;
    bool stream;
    Headers headers;
    bool client_keep_alive;
    std::string head;  // the head written
    Kind kind;
    bool keep_alive;
  };
  // Field order is part of the check, since added fields go behind those the response had: in the
  // last case connection comes before content-length. The gzip case shows that the source's
  // transfer-encoding is replaced, not extended.
  const Case cases[] = {
      {"bytes get their length", "GET", 11, 200, false, {}, true,
       "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n", Kind::Length, true},
      {"a stream of declared length", "GET", 11, 200, true, {{"content-length", "7"}}, true,
       "HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\n", Kind::Length, true},
      {"a stream of unknown length goes in chunks", "GET", 11, 200, true, {{"transfer-encoding", "gzip"}}, true,
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", Kind::Chunked, true},
      {"to HTTP/1.0 it ends with the connection", "GET", 10, 200, true, {}, true, "HTTP/1.0 200 OK\r\n\r\n",
       Kind::UntilClose, false},
      {"HTTP/1.0 kept alive says so", "GET", 10, 200, false, {}, true,
       "HTTP/1.0 200 OK\r\ncontent-length: 2\r\nconnection: keep-alive\r\n\r\n", Kind::Length, true},
      {"HEAD has no body", "HEAD", 11, 200, true, {{"content-length", "7"}}, true,
       "HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\n", Kind::None, true},
      {"304 has no body", "GET", 11, 304, true, {}, true, "HTTP/1.1 304 Not Modified\r\n\r\n", Kind::None, true},
      {"a success answer to CONNECT closes", "CONNECT", 11, 200, false, {}, true,
       "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n", Kind::None, false},
      {"a client that closes is told", "GET", 11, 200, false, {}, false,
       "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\n", Kind::Length, false},
      {"an answer that closes", "GET", 11, 200, false, {{"connection", "close"}}, true,
       "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 2\r\n\r\n", Kind::Length, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.method = c.method;
    request.version = c.request_version;
    Response response;
    response.status = c.status;
    response.headers = c.headers;
    // The bytes "ok" account for each `content-length: 2` above, while a length of 7 comes from
    // the response's own field.
    response.body = c.stream ? Body::stream(std::make_unique<EmptyStream>()) : Body::bytes("ok");
    const Http1Answer answer = frame_answer(response, request, c.client_keep_alive);
    EXPECT_EQ(answer.head, c.head);
    EXPECT_EQ(answer.framing.kind, c.kind);
    EXPECT_EQ(answer.keep_alive, c.keep_alive);
  }
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
