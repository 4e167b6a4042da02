/*
 * Checks the logger from the outside by comparing the exact bytes it writes with literal expected
 * lines. The fixture hands an in-memory file to the process-wide subscriber and removes that
 * subscriber after every test, since a second installation in the same process would be refused. A
 * table of cases covers the line layout with and without colour, and further tests cover level
 * filtering, installation, formatting failures and spans. Two tests install a pipe in place of the
 * file, one to make writes fail and one to check that long lines from several threads stay whole.
 */
#include "log.hpp"

#include "test_capture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace karvel::log {
namespace {

using platform::Error;

// Pieces of the coloured line.
std::string paint(const char* code, std::string_view piece) {
  // Every piece carries its own reset, so expected lines are built by plain concatenation:
  // paint("1", "a") is ESC[1m, then a, then ESC[0m.
  return std::string("\x1b[") + code + "m" + std::string(piece) + "\x1b[0m";
}
std::string bold(std::string_view s) { return paint("1", s); }
std::string dim(std::string_view s) { return paint("2", s); }
std::string italic(std::string_view s) { return paint("3", s); }
std::string eq() { return dim("="); }

using test_support::capture_fd;
using test_support::read_all;

// Owns the output descriptor for one test. Tests that log to a pipe bypass install() but still
// rely on TearDown to remove their subscriber.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::memfd_create("log-output", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // The reset comes before the close, so the subscriber is gone by the time its descriptor
    // number becomes invalid or can be reused.
    test_hooks::reset_subscriber();
    ::close(fd_);
  }
  // Returns void because ASSERT_TRUE needs a void function. A failed assertion leaves only this
  // helper; the calling test carries on.
  void install(Level max_level, bool ansi) {
    auto r = install_global_subscriber({.max_level = max_level, .ansi = ansi, .fd = fd_});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Installs a fresh subscriber at TRACE, runs `emit` and returns the output.
  std::string capture(bool ansi, const std::function<void()>& emit) {
    // Removes the subscriber left by the previous capture, without which the install below would
    // fail. This lets one test capture many times.
    test_hooks::reset_subscriber();
    EXPECT_EQ(::ftruncate(fd_, 0), 0);
    // ftruncate leaves the file offset where it was. Without the rewind the next line would land
    // beyond the new end, and the output would begin with a run of NUL bytes.
    EXPECT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    install(Level::Trace, ansi);
    emit();
    return read_all(fd_);
  }
  std::string output() { return read_all(fd_); }

  int fd_ = -1;
};

// One layout check with both expected outputs. The emit function runs once per form, so it has to
// produce the same records each time.
struct LayoutCase {
  const char* name;
  std::function<void()> emit;
  std::string plain;
  std::string coloured;
};

TEST_F(LogTest, LineLayoutPlainAndColoured) {
  // Levels are padded to five columns, and the padding lies inside the colour while the separating
  // space lies outside it. INFO therefore has a leading space within the painted piece, and ERROR
  // has none.
  const std::string info = paint("32", " INFO") + " ";
  // The target and its colon are painted as two separate pieces, followed by an uncoloured space.
  const auto target = [](std::string_view t) { return dim(t) + dim(":") + " "; };
  const std::vector<LayoutCase> cases = {
      {"message only",
       [] { KLOG_INFO("karvel_bridge", "Starting with log level: {}", level_debug_form(Level::Info)); },
       " INFO karvel_bridge: Starting with log level: Level(Info)\n",
       info + target("karvel_bridge") + "Starting with log level: Level(Info)\n"},
      {"level columns",
       [] {
         KLOG_ERROR("t", "e");
         KLOG_WARN("t", "w");
         KLOG_DEBUG("t", "d");
         KLOG_TRACE("t", "t");
       },
       "ERROR t: e\n WARN t: w\nDEBUG t: d\nTRACE t: t\n",
       paint("31", "ERROR") + " " + target("t") + "e\n" + paint("33", " WARN") + " " + target("t") + "w\n" +
           paint("34", "DEBUG") + " " + target("t") + "d\n" + paint("35", "TRACE") + " " + target("t") + "t\n"},
      {"debug and display fields",
       [] {
         // The text field is quoted and its newline escaped, so the record stays on one line. The
         // number 3 takes the template overload and stays bare, and the displayed path keeps its
         // space without quotes.
         Record(Level::Trace, "karvel_bridge::codesys_visu_proxy")
             .message("Forwarding request")
             .debug("uri", std::string("/a \"b\"\n"))
             .debug("count", 3)
             .display("status", 200)
             .display("path", "/x y")
             .emit();
       },
       "TRACE karvel_bridge::codesys_visu_proxy: Forwarding request uri=\"/a \\\"b\\\"\\n\" count=3 "
       "status=200 path=/x y\n",
       paint("35", "TRACE") + " " + target("karvel_bridge::codesys_visu_proxy") + "Forwarding request " +
           italic("uri") + eq() + "\"/a \\\"b\\\"\\n\" " + italic("count") + eq() + "3 " + italic("status") +
           eq() + "200 " + italic("path") + eq() + "/x y\n"},
      {"no message: first field without leading space",
       [] { Record(Level::Info, "t").display("a", 1).debug("b", "x").emit(); },
       " INFO t: a=1 b=\"x\"\n",
       info + target("t") + italic("a") + eq() + "1 " + italic("b") + eq() + "\"x\"\n"},
      {"error without causes",
       [] { Record(Level::Warn, "t").message("failed").error("error", Error("boom")).emit(); },
       " WARN t: failed error=boom\n",
       paint("33", " WARN") + " " + target("t") + "failed " + italic("error") + eq() + "boom\n"},
      {"error with one cause",
       [] {
         // The outermost context is the field's value and the errno text becomes the single cause.
         // ENOENT is 2 on Linux, hence "os error 2".
         Record(Level::Warn, "t")
             .message("failed")
             .error("error", Error::from_errno(ENOENT).context("Failed to read"))
             .emit();
       },
       " WARN t: failed error=Failed to read error.sources=[No such file or directory (os error 2)]\n",
       paint("33", " WARN") + " " + target("t") + "failed " + italic("error") + eq() + "Failed to read " +
           italic("error") + italic(".sources") + eq() + "[No such file or directory (os error 2)]\n"},
      {"error with several causes",
       [] { Record(Level::Error, "t").error("err", Error("c").context("b").context("a")).emit(); },
       "ERROR t: err=a err.sources=[b, c]\n",
       paint("31", "ERROR") + " " + target("t") + italic("err") + eq() + "a " + italic("err") +
           italic(".sources") + eq() + "[b, c]\n"},
      {"r# prefix stripped, log. fields hidden",
       [] {
         // A hidden field stands first on purpose: the expected line has no stray space before
         // type, so separators must follow the fields actually shown and not their index. The r#
         // prefix also has to go from both the error's name and its .sources name.
         Record(Level::Info, "t")
             .display("log.target", "hidden")
             .debug("r#type", "x")
             .display("log.line", 3)
             .error("r#err", Error("b").context("a"))
             .emit();
       },
       " INFO t: type=\"x\" err=a err.sources=[b]\n",
       info + target("t") + italic("type") + eq() + "\"x\" " + italic("err") + eq() + "a " + italic("err") +
           italic(".sources") + eq() + "[b]\n"},
      {"spans with and without fields",
       [] {
         // Guards are destroyed in reverse order of declaration when the lambda returns, which is
         // the order SpanGuard demands. The line lists them from outermost to innermost.
         SpanGuard outer("outer", {display_field("id", 7), debug_field("r#name", "n")});
         // Its only field is hidden, so the span must print as plain "quiet" with no empty braces.
         SpanGuard hidden_only("quiet", {{"log.x", Field::Kind::Display, "1", {}}});
         SpanGuard inner("inner", {});
         KLOG_DEBUG("t", "inside");
       },
       "DEBUG outer{id=7 name=\"n\"}:quiet:inner: t: inside\n",
       paint("34", "DEBUG") + " " + bold("outer") + bold("{") + italic("id") + eq() + "7 " + italic("name") +
           eq() + "\"n\"" + bold("}") + dim(":") + bold("quiet") + dim(":") + bold("inner") + dim(":") + " " +
           target("t") + "inside\n"},
      {"span left: no scope",
       [] {
         { SpanGuard s("gone", {}); }
         KLOG_INFO("t", "after");
       },
       " INFO t: after\n", info + target("t") + "after\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture(false, c.emit), c.plain) << c.name;
    EXPECT_EQ(capture(true, c.emit), c.coloured) << c.name;
  }
}

// With the maximum at Warn, checks each way into the logger: the macros, a Record used directly,
// the older interface and spans that have a level.
TEST_F(LogTest, MaximumLevelFiltersBeforeFormatting) {
  install(Level::Warn, false);
  EXPECT_EQ(g_max_level.load(), static_cast<std::uint8_t>(Level::Warn));
  int formatted = 0;
  // The side effect shows whether a macro evaluated its arguments. The three dropped levels must
  // not call it, so the warning prints 1, the error prints 2 and the total stays 2.
  const auto count = [&] { return ++formatted; };
  KLOG_TRACE("t", "trace {}", count());
  KLOG_DEBUG("t", "debug {}", count());
  KLOG_INFO("t", "info {}", count());
  KLOG_WARN("t", "warn {}", count());
  KLOG_ERROR("t", "error {}", count());
  // No macro guards this record, so emit() itself has to apply the level check.
  Record(Level::Info, "t").message("direct info").emit();
  legacy_log(Level::Info, "other", "legacy info");
  legacy_log(Level::Error, "other", "legacy error");
  {
    SpanGuard shown(Level::Warn, "shown", {});
    // Debug is above the Warn maximum, so this guard enters nothing and the expected line names
    // only "shown".
    SpanGuard hidden(Level::Debug, "hidden", {display_field("x", 1)});
    KLOG_ERROR("t", "in spans");
  }
  KLOG_ERROR("t", "out of spans");
  EXPECT_EQ(formatted, 2);
  EXPECT_EQ(output(),
            " WARN t: warn 1\nERROR t: error 2\nERROR other: legacy error\n"
            "ERROR shown: t: in spans\nERROR t: out of spans\n");
}

TEST_F(LogTest, NothingWrittenBeforeInstallAndInstallOnlyOnce) {
  // The maximum level is 0 before installation and Error is 1, so even the most severe record is
  // dropped.
  KLOG_ERROR("t", "before");
  Record(Level::Error, "t").message("before").emit();
  legacy_log(Level::Error, "t", "before");
  install(Level::Info, false);
  // Asks for Trace so that a refused installation which still changed the level would be noticed:
  // the debug record that follows would then appear in the output.
  auto again = install_global_subscriber({.max_level = Level::Trace, .ansi = false, .fd = fd_});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "a global subscriber has already been installed");
  // The first installation stays in force.
  KLOG_DEBUG("t", "dropped");
  KLOG_INFO("t", "after");
  EXPECT_EQ(output(), " INFO t: after\n");
}

TEST_F(LogTest, OlderInterfaceShowsItsTargetNotItsDetails) {
  install(Level::Debug, false);
  // The module path, file and line are passed in but must not show, because they travel as hidden
  // log.* fields.
  legacy_log(Level::Debug, "mio::poll", "registering event source", "mio::poll", "src/poll.rs", 532);
  legacy_log(Level::Trace, "mio::poll", "dropped");
  EXPECT_EQ(output(), "DEBUG mio::poll: registering event source\n");
}

struct Throwing {};

}  // namespace
}  // namespace karvel::log

// A specialization of fmt::formatter cannot be declared inside karvel::log, so the namespaces are
// closed around it. It must also precede the first use of Throwing in a format call.
template <>
struct fmt::formatter<karvel::log::Throwing> : fmt::formatter<std::string_view> {
  // Parsing is inherited from the string_view formatter, so "{}" passes the format string check
  // and the failure comes only when the value is written.
  template <class Ctx>
  auto format(const karvel::log::Throwing&, Ctx&) const -> decltype(std::declval<Ctx&>().out()) {
    throw std::runtime_error("cannot format");
  }
};

namespace karvel::log {
namespace {

// A failed record is replaced by a line that gives field names without values, with the message
// counted as a field. The origin is the file and line when at() was called, and otherwise the
// target, as in the second record.
TEST_F(LogTest, FormattingFailureWritesReplacementLine) {
  install(Level::Info, false);
  Record(Level::Info, "t").at("src/x.cpp", 7).message("m").display("ok", 1).debug("bad", Throwing{}).emit();
  // The message itself fails here. format_message leaves an empty message in place of the text,
  // which is why "message" is still listed.
  Record(Level::Info, "t").format_message("value {}", Throwing{}).emit();
  EXPECT_EQ(output(),
            "Unable to format the following event. Name: event src/x.cpp:7; Fields: {message, ok, bad}\n"
            "Unable to format the following event. Name: event t; Fields: {message}\n");
}

// Closing the read end makes each write fail with EPIPE, which is 32 on Linux. SIGPIPE has to be
// ignored first, because its default action would end the test process.
TEST_F(LogTest, FailedWriteReportedOnStandardError) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  ASSERT_TRUE(install_global_subscriber({.max_level = Level::Info, .ansi = true, .fd = fds[1]}).ok());
  const std::string diagnostic = capture_fd(STDERR_FILENO, [] {
    KLOG_INFO("t", "lost");
    KLOG_INFO("t", "lost too");
  });
  const std::string line =
      "[karvel-log] Unable to write an event to the Writer for this Subscriber! Error: Broken pipe (os error 32)\n\n";
  // Two records give two reports, so a failure neither silences later reports nor stops later
  // attempts to write.
  EXPECT_EQ(diagnostic, line + line);
  ::close(fds[1]);
}

TEST(LogColours, NoColorEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool ansi;
  };
  // Only the presence of valid text counts, not its meaning, so "false" still turns colours off.
  // The bytes ff fe are not valid UTF-8 and leave colours on, as do an unset and an empty
  // variable.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"false", false}, {"\xff\xfe", true}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("NO_COLOR");
    } else {
      ::setenv("NO_COLOR", c.value, 1);
    }
    EXPECT_EQ(ansi_from_environment(), c.ansi) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("NO_COLOR");
}

TEST(LogForms, LevelForms) {
  EXPECT_EQ(level_debug_form(Level::Error), "Level(Error)");
  EXPECT_EQ(level_debug_form(Level::Warn), "Level(Warn)");
  EXPECT_EQ(level_debug_form(Level::Info), "Level(Info)");
  EXPECT_EQ(level_debug_form(Level::Debug), "Level(Debug)");
  EXPECT_EQ(level_debug_form(Level::Trace), "Level(Trace)");
  EXPECT_EQ(fmt::format("{}|{}", Level::Warn, Level::Trace), "WARN|TRACE");
}

// Lines longer than a pipe's atomic write size, from several threads, each in
// a span of its own: every line arrives whole, in order per thread, with the
// thread's own span.
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_TRUE(install_global_subscriber({.max_level = Level::Info, .ansi = false, .fd = fds[1]}).ok());
  std::string received;
  // Drains the pipe while the writers run. The lines far exceed a pipe's usual capacity, so
  // without a reader the writers would block and the joins below would never return.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  constexpr int kThreads = 6;
  constexpr int kLines = 150;
  // 6000 bytes exceeds Linux's PIPE_BUF of 4096, so the kernel alone does not promise that a
  // line's write is atomic.
  const std::string padding(6000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      SpanGuard span("worker", {display_field("n", t)});
      for (int i = 0; i < kLines; ++i) {
        Record(Level::Info, "t").message("line").display("seq", i).display("pad", padding).emit();
      }
    });
  }
  for (auto& w : writers) w.join();
  ::close(fds[1]);
  // Returns only because the write end was closed just before, which gives the reader end of file.
  // The writers were joined earlier, so none of them can use the closed descriptor.
  reader.join();
  ::close(fds[0]);

  // The next sequence number expected from each thread. Lines of different threads may mix freely,
  // but within one thread they must count 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0;
  int lines = 0;
  while (pos < received.size()) {
    const std::size_t end = received.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(pos, end - pos);
    pos = end + 1;
    int t = -1;
    int seq = -1;
    // sscanf returns 2 once both numbers are read and does not reveal a mismatch after them, so
    // the whole line is rebuilt and compared below.
    ASSERT_EQ(std::sscanf(line.c_str(), " INFO worker{n=%d}: t: line seq=%d pad=", &t, &seq), 2) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(seq, next[t]++);
    const std::string expected = fmt::format(" INFO worker{{n={}}}: t: line seq={} pad={}", t, seq, padding);
    ASSERT_EQ(line, expected);
    ++lines;
  }
  // Catches lost lines, which the checks in the loop could miss at the end of a thread's output: 6
  // threads times 150 lines makes 900.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace karvel::log
