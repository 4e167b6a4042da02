/*
 * Runs HealthCheck against a fake timeline, so that hours of probing pass at once and the moment
 * of each probe can be checked exactly. A test stores an earlier result in its own temporary
 * directory, runs the check, then looks at the exit code, the probe and sleep records, standard
 * error and the text left in the file. Tests of file modes and hard links use the real file system
 * in the same way; the clock test alone checks real time.
 */
#include "health_check.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/eventually.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "storage.hpp"

namespace karvel_healthcheck {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class TempDir {
 public:
  // mkdtemp replaces the X's in the string's own buffer, so the path is taken from `pattern` only
  // after the call.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "healthcheck-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives an empty string when the file cannot be opened, so comparing with the expected text also
// catches a missing file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
  // The temporary stream is closed at the end of the statement, so the text can be read back as
  // soon as this returns.
  std::ofstream(path, std::ios::binary) << content;
}

TimeSpan secs(std::uint64_t s) { return TimeSpan::from_secs(s); }

// A fake timeline: sleeping moves the clock, a probe may take time, and the
// runtime's answer is a function of the moment of the probe.
struct Timeline {
  TimeSpan now{};
  TimeSpan probe_takes{};
  std::function<bool(TimeSpan)> answers = [](TimeSpan) { return true; };
  // The moments at which probes began, before `probe_takes` is added.
  std::vector<TimeSpan> probes;
  std::vector<TimeSpan> sleeps;
  int clock_reads = 0;

  // The hooks point to this object, which must outlive the check and stay at its address.
  // Assigning a fresh Timeline to it between runs is fine.
  HealthCheckHooks hooks() {
    return {[this] {
              probes.push_back(now);
              bool up = answers(now);
              // The answer belongs to the probe's start; the time it takes then counts towards the
              // duration, as run() reads the clock before the first probe and again after it.
              now = now.saturating_add(probe_takes);
              return up;
            },
            [this] {
              ++clock_reads;
              return now;
            },
            [this](TimeSpan span) {
              sleeps.push_back(span);
              now = now.saturating_add(span);
            }};
  }
};

class HealthCheckRun : public ::testing::Test {
 protected:
  // Two levels that do not exist at first, so a run without store() has to create the parent as
  // well.
  fs::path dir() const { return tmp_.path() / "run" / "healthcheck"; }
  fs::path file() const { return dir() / STORAGE_FILE_NAME; }

  void store(const std::string& content) {
    fs::create_directories(dir());
    write_file(file(), content);
  }

  // Runs with the fake timeline; returns the exit code and keeps stderr.
  int run(TimeSpan duration, TimeSpan period) {
    // The capture redirects the descriptor itself, which is what print_error_line writes to, past
    // the C and C++ streams.
    HealthCheck check(dir(), timeline_.hooks(), duration, period);
    ::testing::internal::CaptureStderr();
    int code = check.run();
    stderr_ = ::testing::internal::GetCapturedStderr();
    return code;
  }

  TempDir tmp_;
  Timeline timeline_;
  std::string stderr_;
};

// The exact bytes storage_to_json gives, 36 for true and 37 for false; the tests compare whole
// files with them.
constexpr const char* kStoredTrue = R"({"version":"1.0","checkResult":true})";
constexpr const char* kStoredFalse = R"({"version":"1.0","checkResult":false})";

TEST_F(HealthCheckRun, FirstRunProbesOnceAndCreatesDirectoryAndFile) {
  for (bool up : {true, false}) {
    // Takes away what the first round stored; otherwise the second would find a result and go into
    // the timed loop.
    fs::remove_all(tmp_.path() / "run");
    timeline_ = Timeline{};
    timeline_.answers = [up](TimeSpan) { return up; };
    EXPECT_EQ(run(secs(30), secs(10)), up ? 0 : 1);
    EXPECT_EQ(timeline_.probes.size(), 1u);
    EXPECT_THAT(timeline_.sleeps, IsEmpty());
    // Without a stored result run() returns before it reads the clock, so duration and period play
    // no part.
    EXPECT_EQ(timeline_.clock_reads, 0);
    EXPECT_EQ(read_file(file()), up ? kStoredTrue : kStoredFalse);
    EXPECT_EQ(stderr_, "");
  }
}

TEST_F(HealthCheckRun, StoredTrueAndAnsweringProbesEveryPeriodUntilTheDuration) {
  store(kStoredTrue);
  EXPECT_EQ(run(secs(30), secs(10)), 0);
  // After the probe at 20 exactly one period is left, which is not more than a period: the run
  // sleeps those 10 seconds, probes at 30 and stops.
  EXPECT_THAT(timeline_.probes, ElementsAre(secs(0), secs(10), secs(20), secs(30)));
  EXPECT_EQ(read_file(file()), kStoredTrue);
}

TEST_F(HealthCheckRun, EndsAtTheFirstProbeThatSeesTheStateChange) {
  store(kStoredTrue);
  // The change at 15 falls between two probes and is first seen at 20, with 10 seconds of the
  // duration unused.
  timeline_.answers = [](TimeSpan t) { return t < secs(15); };
  EXPECT_EQ(run(secs(30), secs(10)), 1);
  EXPECT_THAT(timeline_.probes, ElementsAre(secs(0), secs(10), secs(20)));
  EXPECT_EQ(read_file(file()), kStoredFalse);

  store(kStoredFalse);
  timeline_ = Timeline{};
  timeline_.answers = [](TimeSpan t) { return t >= secs(25); };
  // The largest duration the command line allows.
  EXPECT_EQ(run(secs(UINT64_MAX), secs(10)), 0);
  EXPECT_THAT(timeline_.probes, ElementsAre(secs(0), secs(10), secs(20), secs(30)));
  EXPECT_EQ(read_file(file()), kStoredTrue);
}

// Nothing remains after the first probe, so the loop ends before any sleep, although the state has
// not changed.
TEST_F(HealthCheckRun, DurationZeroProbesOnce) {
  store(kStoredFalse);
  timeline_.answers = [](TimeSpan) { return false; };
  EXPECT_EQ(run(secs(0), secs(10)), 1);
  EXPECT_THAT(timeline_.probes, ElementsAre(secs(0)));
  EXPECT_THAT(timeline_.sleeps, IsEmpty());
  EXPECT_EQ(read_file(file()), kStoredFalse);
}

TEST_F(HealthCheckRun, PeriodZeroProbesBackToBack) {
  store(kStoredTrue);
  // With a period of zero only the probes move the clock; if they took no time, this loop would
  // not end. The fifth starts at 4 and ends at 5, which uses up the duration.
  timeline_.probe_takes = secs(1);
  EXPECT_EQ(run(secs(5), secs(0)), 0);
  EXPECT_THAT(timeline_.probes, ElementsAre(secs(0), secs(1), secs(2), secs(3), secs(4)));
  EXPECT_THAT(timeline_.sleeps, ElementsAre(secs(0), secs(0), secs(0), secs(0)));
}

TEST_F(HealthCheckRun, LastProbeAfterTheRestOfAShortDurationIsStoredAsItIs) {
  store(kStoredTrue);
  // The runtime is up only at the first probe. The 5 seconds left are less than a period, so the
  // run sleeps just those and stores the false it sees then.
  timeline_.answers = [](TimeSpan t) { return t == secs(0); };
  EXPECT_EQ(run(secs(5), secs(10)), 1);
  EXPECT_THAT(timeline_.probes, ElementsAre(secs(0), secs(5)));
  EXPECT_THAT(timeline_.sleeps, ElementsAre(secs(5)));
  EXPECT_EQ(read_file(file()), kStoredFalse);
}

TEST_F(HealthCheckRun, ComparesTimeSpansAtFullPrecision) {
  store(kStoredTrue);
  // One nanosecond short of the duration. After one period 1 ns is left, which counting in whole
  // seconds would take for zero, losing the probe at 10.
  const TimeSpan period{9, 999'999'999};
  EXPECT_EQ(run(secs(10), period), 0);
  EXPECT_THAT(timeline_.probes, ElementsAre(secs(0), period, secs(10)));
  EXPECT_THAT(timeline_.sleeps, ElementsAre(period, TimeSpan{0, 1}));
}

TEST_F(HealthCheckRun, FirstProbeLongerThanTheDurationIsTheOnlyOne) {
  store(kStoredTrue);
  // 40 seconds have passed of 30: the subtraction saturates at zero instead of wrapping round to a
  // huge remaining time.
  timeline_.probe_takes = secs(40);
  EXPECT_EQ(run(secs(30), secs(10)), 0);
  EXPECT_EQ(timeline_.probes.size(), 1u);
  EXPECT_THAT(timeline_.sleeps, IsEmpty());
}

TEST_F(HealthCheckRun, UnreadableFileEndsTheRunWithoutProbeOrWrite) {
  struct Case {
    std::string content;
    // The whole of standard error, line end included.
    std::string line;
  };
  const Case cases[] = {
      {"", "Failed to read healthcheck storage: EOF while parsing a value at line 1 column 0\n"},
      {R"({"version":"1.0"})",
       "Failed to read healthcheck storage: missing field `checkResult` at line 1 column 17\n"},
  };
  for (const auto& c : cases) {
    store(c.content);
    timeline_ = Timeline{};
    EXPECT_EQ(run(secs(30), secs(10)), 1);
    EXPECT_EQ(stderr_, c.line);
    EXPECT_THAT(timeline_.probes, IsEmpty());
    // The run returns before update_storage, so the rejected text stays as it was.
    EXPECT_EQ(read_file(file()), c.content);
  }
}

TEST_F(HealthCheckRun, DirectoryInPlaceOfTheFileFailsTheRead) {
  // Makes a directory under the result file's own name. stat succeeds on it, so the run takes it
  // for a stored result and fails in the read, not as a first run.
  fs::create_directories(file());
  EXPECT_EQ(run(secs(30), secs(10)), 1);
  EXPECT_EQ(stderr_, "Failed to read healthcheck storage: Is a directory (os error 21)\n");
  EXPECT_THAT(timeline_.probes, IsEmpty());
  EXPECT_TRUE(fs::is_directory(file()));
}

// A FIFO in place of the file is unreadable: the run ends at once, as for
// any unreadable file, instead of waiting for a writer.
TEST_F(HealthCheckRun, FifoInPlaceOfTheFileFailsTheReadWithoutWaiting) {
  fs::create_directories(dir());
  ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
  // Runs on a second thread so that a blocked open can be noticed and released from here.
  auto running = std::async(std::launch::async, [this] { return run(secs(30), secs(10)); });
  if (running.wait_for(karvel::test_support::kPatience) != std::future_status::ready) {
    // Let the blocked open through, and its read to the end, before failing.
    ::close(::open(file().c_str(), O_WRONLY | O_CLOEXEC));
    running.wait();
    FAIL() << "the run waited on the FIFO";
  }
  // get() also waits for the thread's writes to `stderr_` and `timeline_`, so both are read only
  // after it.
  EXPECT_EQ(running.get(), 1);
  EXPECT_EQ(stderr_, "Failed to read healthcheck storage: not a regular file\n");
  EXPECT_THAT(timeline_.probes, IsEmpty());
  EXPECT_EQ(fs::status(file()).type(), fs::file_type::fifo);
}

// Only what a result file can hold is read: one byte more makes it unreadable.
TEST_F(HealthCheckRun, FileLargerThanTheLimitIsUnreadable) {
  std::string padded = kStoredTrue;
  // Spaces after the closing brace fill the file to exactly 65536 bytes, which the parser still
  // accepts.
  padded.resize(kMaxStorageFileSize, ' ');
  store(padded);
  EXPECT_EQ(run(secs(0), secs(10)), 0);
  EXPECT_EQ(read_file(file()), kStoredTrue);

  store(padded + " ");
  timeline_ = Timeline{};
  EXPECT_EQ(run(secs(0), secs(10)), 1);
  EXPECT_EQ(stderr_, "Failed to read healthcheck storage: file is larger than 65536 bytes\n");
  EXPECT_THAT(timeline_.probes, IsEmpty());
}

TEST_F(HealthCheckRun, OtherAcceptedContentsAreRewrittenInTheWrittenForm) {
  // The version is not compared, fields may come in another order or be unknown, and an array
  // gives the values by position. The file is then written with STORAGE_VERSION, not the version
  // read.
  for (const char* content : {R"({"version":"","checkResult":true})", R"(["0.9",true])",
                              R"({"a":[[1],{"b":null}],"checkResult":true,"version":"2"})"}) {
    store(content);
    timeline_ = Timeline{};
    EXPECT_EQ(run(secs(0), secs(10)), 0) << content;
    EXPECT_EQ(read_file(file()), kStoredTrue);
  }
}

TEST(HealthCheckUnwritable, FailsEvenWhenTheRuntimeAnswered) {
  // Tests run as root, so make the directory impossible instead of forbidden:
  // a regular file stands at its place or at its parent's.
  struct Case {
    fs::path blocker;  // made a regular file
    fs::path storage_dir;
    std::string line;
  };
  TempDir tmp;
  const Case cases[] = {
      {tmp.path() / "file", tmp.path() / "file" / "healthcheck",
       "Failed to update healthcheck storage: Not a directory (os error 20)\n"},
      {tmp.path() / "healthcheck", tmp.path() / "healthcheck",
       "Failed to update healthcheck storage: File exists (os error 17)\n"},
  };
  // In both cases stat fails on the result file, so the run probes once as on a first run, and the
  // error comes from creating the directory.
  for (const auto& c : cases) {
    write_file(c.blocker, "not a directory");
    Timeline timeline;
    HealthCheck check(c.storage_dir, timeline.hooks(), secs(30), secs(10));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(check.run(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(timeline.probes.size(), 1u);
    EXPECT_EQ(read_file(c.blocker), "not a directory");
  }
}

// Whatever the umask, the directories made have mode 0755 and the file 0644.
TEST(HealthCheckStorageFile, ReplacesTheFileWholeWithFixedModesAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b";
  // update_storage calls none of the hooks, so they can stay empty; run() would throw on them.
  HealthCheck check(dir, HealthCheckHooks{}, secs(0), secs(0));
  // With a mask of 0 nothing narrows the modes asked for, so one that is too wide would show. The
  // mask belongs to the whole process and is put back below.
  const mode_t old_mask = ::umask(0);
  // The 1 means stored and false here, not a failed write. The second call then has a file to
  // replace.
  EXPECT_EQ(check.update_storage(false), 1);
  EXPECT_EQ(check.update_storage(true), 0);
  ::umask(old_mask);

  const fs::path file = dir / STORAGE_FILE_NAME;
  EXPECT_EQ(read_file(file), kStoredTrue);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir.parent_path()).permissions(), fs::perms(0755));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ElementsAre(std::string(STORAGE_FILE_NAME)));
}

// Hard links planted in the directory, at the result file's name or at a
// temporary name a writer could be expected to use, never lead the write to
// the file they link to.
TEST(HealthCheckStorageFile, PlantedHardLinksLeaveTheLinkedFileUntouched) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "healthcheck";
  fs::create_directories(dir);
  const fs::path file = dir / STORAGE_FILE_NAME;
  const fs::path linked = tmp.path() / "linked";
  write_file(linked, kStoredFalse);
  const std::string name(STORAGE_FILE_NAME);
  for (const fs::path& planted : {file, dir / ("." + name + "." + std::to_string(::getpid()) + ".tmp"),
                                  dir / (name + ".tmp"), dir / ("." + name + ".tmp")}) {
    // The link at the result file's name makes the run read a stored false; the probe answers
    // true, so it stops at once and writes.
    fs::create_hard_link(linked, planted);
  }
  Timeline timeline;
  HealthCheck check(dir, timeline.hooks(), secs(0), secs(10));
  EXPECT_EQ(check.run(), 0);
  EXPECT_EQ(read_file(linked), kStoredFalse);
  EXPECT_EQ(read_file(file), kStoredTrue);
  // Compares the files' identity, not their text: the rename put a new file under the name and
  // left the linked one alone.
  EXPECT_FALSE(fs::equivalent(file, linked));
}

TEST(HealthCheckClock, SleepWaitsAtLeastTheSpanAndZeroReturnsAtOnce) {
  const TimeSpan before = monotonic_now();
  sleep_for(TimeSpan::from_millis(20));
  // Only a lower bound, since a busy machine may wake the thread later.
  EXPECT_GE(monotonic_now().saturating_sub(before), TimeSpan::from_millis(20));
  sleep_for(TimeSpan{});
}

}  // namespace
}  // namespace karvel_healthcheck
