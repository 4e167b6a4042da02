// The bridge's logging set-up: the level it installs and the first line.
#include "init_logging.hpp"

#include "log/test_capture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace karvel_bridge {
namespace {

using karvel::log::Level;

// Captures at the level of the file descriptor, the same one that init_logging hands to the
// subscriber.
std::string capture_stdout(const std::function<void()>& body) {
  return karvel::log::test_support::capture_fd(STDOUT_FILENO, body);
}

// The subscriber and NO_COLOR belong to the whole process, and a second installation throws, so
// each test has to leave neither behind.
class InitLogging : public ::testing::Test {
 protected:
  void TearDown() override {
    karvel::log::test_hooks::reset_subscriber();
    ::unsetenv("NO_COLOR");
  }
};

TEST_F(InitLogging, StartingLinePerLevel) {
  struct Case {
    std::optional<Level> level;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, " INFO karvel_bridge: Starting with log level: Level(Info)\n"},
      {Level::Info, " INFO karvel_bridge: Starting with log level: Level(Info)\n"},
      {Level::Debug, " INFO karvel_bridge: Starting with log level: Level(Debug)\n"},
      {Level::Trace, " INFO karvel_bridge: Starting with log level: Level(Trace)\n"},
      {Level::Warn, ""},
      {Level::Error, ""},
  };
  ::setenv("NO_COLOR", "1", 1);
  for (const Case& c : cases) {
    // Without this the second round's init_logging would throw.
    karvel::log::test_hooks::reset_subscriber();
    const std::string out = capture_stdout([&] {
      init_logging(c.level);
      KLOG_DEBUG("karvel_bridge", "debug");
      KLOG_WARN("karvel_bridge", "warn");
    });
    // Relies on the numeric order of Level growing with verbosity. With no level given, max is
    // Info: the debug text is expected to be missing and the warning present. With Error both are
    // missing, and so is the starting line.
    const int max = static_cast<int>(c.level.value_or(Level::Info));
    const std::string debug = max >= static_cast<int>(Level::Debug) ? "DEBUG karvel_bridge: debug\n" : "";
    const std::string warn = max >= static_cast<int>(Level::Warn) ? " WARN karvel_bridge: warn\n" : "";
    EXPECT_EQ(out, c.line + debug + warn) << max;
  }
}

TEST_F(InitLogging, ColouredUnlessNoColorIsSet) {
  ::setenv("NO_COLOR", "", 1);
  // NO_COLOR is set but empty here, and the expected text still carries the colour codes: an empty
  // value counts as not set.
  EXPECT_EQ(capture_stdout([] { init_logging(std::nullopt); }),
            "\x1b[32m INFO\x1b[0m \x1b[2mkarvel_bridge\x1b[0m\x1b[2m:\x1b[0m Starting with log level: Level(Info)\n");
}

TEST_F(InitLogging, SecondInstallationPanics) {
  ::setenv("NO_COLOR", "1", 1);
  // Installing at Error keeps the starting line out of the output. The second call needs no
  // capture, since it throws before it logs.
  capture_stdout([] { init_logging(Level::Error); });
  try {
    init_logging(Level::Info);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to install global subscriber: a global subscriber has already been installed");
  }
}

}  // namespace
}  // namespace karvel_bridge
