/*
 * Runs a real Notifier against real directories and compares the debug_form text of what its
 * callback receives with expected lines. In the tests that check events, a TempDir supplies the
 * directory and a Collector turns each result into one line on the notifier's thread, while the
 * test thread waits for a given number of lines. The callbacks hold references to locals of the
 * test, so those are declared before the notifier: it is then destroyed first, and its destructor
 * ends the thread that uses them.
 */
#include "notify/notify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/eventually.hpp"

namespace karvel::platform::notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable, named buffer and not a
    // temporary or a literal.
    std::string pattern = (fs::temp_directory_path() / "notify-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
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

// Collects watch results as "<kind> <path relative to the dir>" lines.
class Collector {
 public:
  explicit Collector(fs::path dir) : dir_(std::move(dir)) {}

  // The returned function captures `this`, so the Collector must stay in place and outlive the
  // notifier that calls it.
  Callback callback() {
    return [this](WatchResult result) {
      std::lock_guard lock(mu_);
      threads_.push_back(std::this_thread::get_id());
      if (auto* event = std::get_if<Event>(&result)) {
        std::string line = debug_form(event->kind, event->sub_kind);
        for (const auto& p : event->paths) {
          line += ' ';
          // lexically_relative would give "." for the directory itself, so that case gets a marker
          // of its own; "/tmp/notify-ab/moved" under "/tmp/notify-ab" becomes "moved".
          line += p == dir_ ? "<dir>" : p.lexically_relative(dir_).string();
        }
        lines_.push_back(line);
      } else {
        lines_.push_back("error " + debug_form(std::get<WatchError>(result)));
      }
      cv_.notify_all();
    };
  }

  // The lines once `count` have arrived (or what came within two seconds).
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mu_);
    // A timeout is not reported here: the caller gets the shorter list, and its comparison then
    // shows which lines did not come.
    cv_.wait_for(lock, karvel::test_support::kPatience, [&] { return lines_.size() >= count; });
    return lines_;
  }

  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  fs::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
};

TEST(Notifier, MapsEveryWatchedChangeToItsKindInKernelOrder) {
  TempDir dir;
  Collector collector(dir.path());
  auto notifier = Notifier::create(collector.callback());
  ASSERT_TRUE(notifier.ok()) << notifier.error().report();
  ASSERT_TRUE(notifier.value()->watch(dir.path()).ok());

  const fs::path file = dir.path() / "events.sock";
  // O_CREAT on a new name yields two events from one call, the creation and then the open.
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);  // create, open
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);                        // modify
  ::close(fd);                                              // close after writing
  fd = ::open(file.c_str(), O_RDONLY);                      // open (read and close: not watched)
  char c;
  ASSERT_EQ(::read(fd, &c, 1), 1);
  ::close(fd);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);                // attributes
  fs::rename(file, dir.path() / "moved");                   // rename within: from, to
  fs::remove(dir.path() / "moved");                         // delete
  fs::create_directory(dir.path() / "sub");
  // Had the watch been recursive, lines for "inner" would come between the creation and the
  // opening of "sub" and break the comparison below.
  std::ofstream(dir.path() / "sub" / "inner") << "not seen";  // not recursive
  fs::remove_all(dir.path() / "sub");

  const std::vector<std::string> expected = {
      "Create(File) events.sock",
      "Access(Open(Any)) events.sock",
      "Modify(Data(Any)) events.sock",
      "Access(Close(Write)) events.sock",
      "Access(Open(Any)) events.sock",
      "Modify(Metadata(Any)) events.sock",
      "Modify(Name(From)) events.sock",
      "Modify(Name(To)) moved",
      "Remove(File) moved",
      "Create(Folder) sub",
      "Access(Open(Any)) sub",  // remove_all lists the folder first
      "Remove(Folder) sub",
  };
  EXPECT_EQ(collector.wait_for(expected.size()), expected);
  // Each result must have been delivered on some thread other than the one running the test.
  for (auto id : collector.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(Notifier, DeletingTheWatchedDirectoryReportsARemoveOfItsOwnPath) {
  // Held by pointer so that the directory can be deleted in the middle of the test, while the
  // notifier still watches it.
  auto dir = std::make_unique<TempDir>();
  // A copy, because the reference that path() returns ends with the TempDir at the reset below.
  const fs::path path = dir->path();
  Collector collector(path);
  auto notifier = Notifier::create(collector.callback());
  ASSERT_TRUE(notifier.ok());
  ASSERT_TRUE(notifier.value()->watch(path).ok());
  dir.reset();  // lists, then removes the (empty) directory
  EXPECT_EQ(collector.wait_for(2),
            (std::vector<std::string>{"Access(Open(Any)) <dir>", "Remove(Any) <dir>"}));
}

TEST(Notifier, WatchOfAMissingDirectoryFailsWithTheSystemErrorAboutThePath) {
  Collector collector("/");
  auto notifier = Notifier::create(collector.callback());
  ASSERT_TRUE(notifier.ok());
  // The failure comes back from watch() itself, so the test looks at the returned result and not
  // at the collector.
  auto result = notifier.value()->watch("/nonexistent-karvel-dir/x");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().report(),
            "No such file or directory (os error 2) about [\"/nonexistent-karvel-dir/x\"]");
}

TEST(Notifier, DebugForms) {
  // The blank must stay as it is inside the quotes, while the double quote in the second path must
  // come out with a backslash before it.
  Event event{EventKind::Create, SubKind::File, {"/run/a b", "/x\"y"}, std::nullopt};
  EXPECT_EQ(debug_form(event),
            R"(Event { kind: Create(File), paths: ["/run/a b", "/x\"y"], cookie: None })");
  event.cookie = 7;
  // sub_kind is still File here, yet the expected text is plain "Other": that kind is printed
  // without a finer one.
  event.kind = EventKind::Other;
  event.paths.clear();
  EXPECT_EQ(debug_form(event), "Event { kind: Other, paths: [], cookie: Some(7) }");
  WatchError error{WatchError::Kind::Io, "Permission denied (os error 13)", {"/d"}};
  EXPECT_EQ(debug_form(error), R"(Error { kind: Io(Permission denied (os error 13)), paths: ["/d"] })");
}

TEST(Notifier, StopEndsTheThreadWhileACallbackStillBlocks) {
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  bool in_callback = false, release = false;
  int calls = 0;
  auto notifier = Notifier::create([&](WatchResult) {
    std::unique_lock lock(mu);
    ++calls;
    in_callback = true;
    cv.notify_all();
    // Waiting gives up `mu`, which lets the test thread see in_callback and later set release
    // while this call is still under way.
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(notifier.ok());
  ASSERT_TRUE(notifier.value()->watch(dir.path()).ok());
  // Creating, opening, writing and closing make several events, so more are due after the one that
  // blocks the callback.
  std::ofstream(dir.path() / "a") << "x";
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, karvel::test_support::kPatience, [&] { return in_callback; }));
  }
  // Must come before the release: otherwise the thread could return from the first call and
  // deliver the next event before it is told to stop.
  notifier.value()->stop();
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  notifier.value().reset();  // joins: the rest of the changes are not delivered
  // The thread has been joined, so `calls` can be read without `mu`. A second delivery after
  // stop() would have made it 2.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace karvel::platform::notify
