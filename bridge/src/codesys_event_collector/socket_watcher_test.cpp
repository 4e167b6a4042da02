/*
 * Drives the socket watcher in three ways: as a spawned task against a real temporary folder, by
 * direct calls of its reaction to made-up watch results, and through its channel and path helpers
 * alone. In the task tests a change in the folder passes from the notifier's thread through the
 * file-event channel to the task, which publishes on the broadcast channel or writes a log line;
 * the tests read both ends. The first event after a start doubles as the sign that the directory
 * watch is running, so tests wait for it before they touch the folder.
 */
#include "codesys_event_collector/socket_watcher.hpp"

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "codesys_event_collector/collector_test_support.hpp"
#include "fake_extension/fake_extension.hpp"
#include "runtime/runtime.hpp"

namespace karvel_bridge::codesys_event_collector {
namespace {

namespace fs = std::filesystem;
using karvel::tools::FakeExtension;
using namespace testing;
using karvel::test_support::eventually;

// Members are destroyed in reverse order: the task set goes first and aborts the watcher while the
// channel, the folder and the runtime still exist. The log capture is made first and goes last, so
// lines written during that teardown still have a reader.
class SocketWatcherTest : public ::testing::Test {
 protected:
  // The watcher gets copies of the sender and of the path. The fixture's own sender keeps the
  // channel open after the task has ended, so a silent channel reads as "nothing" and not
  // "closed"; a test that wants another path must set socket_ before this call.
  void start() { tasks_->spawn(SocketWatcher::run(SocketWatcher(channel_.first, socket_))); }
  std::string next() { return next_event(channel_.second); }
  // Nothing is published for a while.
  bool quiet() { return next_event(channel_.second, 150ms) == "nothing"; }
  // Stops after the path list, before the cookie, so that renames can be matched whatever cookie
  // they carry. Tests that compare whole lines append ", cookie: None }" themselves.
  std::string trace_of(const std::string& kind, const fs::path& path) {
    return "TRACE karvel_bridge::codesys_event_collector::socket_watcher: socket watcher ignored "
           "file event: Event { kind: " + kind + ", paths: [\"" + path.string() + "\"]";
  }

  LogCapture log_;
  karvel::platform::Runtime runtime_{2};
  TempDir dir_;
  fs::path socket_ = dir_.path() / "events.sock";
  std::pair<EventSender, EventReceiver> channel_ =
      karvel::platform::broadcast::channel<CodesysEvent>(EVENT_CHANNEL_CAPACITY);
  std::unique_ptr<karvel::platform::TaskSet> tasks_ =
      std::make_unique<karvel::platform::TaskSet>(runtime_.executor());
};

TEST_F(SocketWatcherTest, SocketPresentAtStartThenRemovedAndCreatedAgain) {
  auto fake = std::make_unique<FakeExtension>(socket_.string());
  start();
  EXPECT_EQ(next(), "RuntimeStart");
  fake.reset();  // removes the socket
  EXPECT_EQ(next(), "RuntimeStop");
  fake = std::make_unique<FakeExtension>(socket_.string());
  EXPECT_EQ(next(), "RuntimeStart");

  // Other entries of the folder publish nothing and log nothing.
  std::ofstream(dir_.path() / "other.sock").close();
  // Creation and removal of another name reach the Create and Remove cases, which compare the path
  // and stay silent. Only the open and the close fall through to the TRACE line, hence the two
  // lines expected below.
  fs::remove(dir_.path() / "other.sock");
  // A rename of the socket away and back under its name is a modify:
  // a TRACE line each, nothing published.
  fs::rename(socket_, dir_.path() / "away");
  fs::rename(dir_.path() / "away", socket_);
  EXPECT_TRUE(quiet());
  // The move back is the last change made, and the task handles results in order, so once its line
  // has arrived the counts below are complete.
  ASSERT_TRUE(log_.wait_for(trace_of("Modify(Name(To))", socket_)));
  EXPECT_EQ(log_.matching("other.sock").size(), 2u) << "open and close-after-write of other.sock";
  EXPECT_EQ(log_.matching(trace_of("Modify(Name(From))", socket_)).size(), 1u);
  EXPECT_EQ(log_.matching(trace_of("Modify(Name(To))", socket_)).size(), 1u);

  // A folder of that name counts like the socket.
  fake.reset();
  EXPECT_EQ(next(), "RuntimeStop");
  // The reaction compares paths and does not look at the type of the entry, so a directory named
  // events.sock publishes the same two events.
  fs::create_directory(socket_);
  EXPECT_EQ(next(), "RuntimeStart");
  fs::remove(socket_);
  EXPECT_EQ(next(), "RuntimeStop");
  EXPECT_TRUE(quiet());
}

TEST_F(SocketWatcherTest, SocketMissingAtStartAndChangesOfEntriesGiveTraceLinesOnly) {
  start();
  EXPECT_EQ(next(), "RuntimeStop");
  const fs::path other = dir_.path() / "other";
  // The temporary stream opens, writes and closes within this statement. Its creation leaves no
  // line because the name is not the socket's; open, data and close give three lines, and the
  // permission change below gives the fourth.
  std::ofstream(other) << "x";
  fs::permissions(other, fs::perms::owner_read);
  EXPECT_TRUE(quiet());
  ASSERT_TRUE(log_.wait_for("socket watcher ignored file event", 4));
  const std::string expected[] = {
      trace_of("Access(Open(Any))", other) + ", cookie: None }",
      trace_of("Modify(Data(Any))", other) + ", cookie: None }",
      trace_of("Access(Close(Write))", other) + ", cookie: None }",
      trace_of("Modify(Metadata(Any))", other) + ", cookie: None }",
  };
  // Comparing the whole list checks the order too, and fails on an extra line as well as on a
  // missing one.
  EXPECT_EQ(log_.matching("socket watcher ignored"), std::vector<std::string>(std::begin(expected), std::end(expected)));
}

// The watch is started before the socket is looked up, so the notifier's error ends the task
// before the first publish. A lookup of the socket alone would report it as missing and publish
// RuntimeStop.
TEST_F(SocketWatcherTest, MissingFolderEndsTheTaskWithThePanicBeforePublishing) {
  socket_ = dir_.path() / "missing" / "events.sock";
  start();
  auto outcome = runtime_.block_on(tasks_->join_next());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, karvel::platform::JoinOutcome::Kind::Panicked);
  EXPECT_EQ(outcome->panic_message,
            "SocketWatcher stopped with error: No such file or directory (os error 2) about [\"" +
                (dir_.path() / "missing").string() + "\"]");
  EXPECT_EQ(next_event(channel_.second, 50ms), "nothing");
}

TEST_F(SocketWatcherTest, AbortReleasesTheNotifier) {
  start();
  EXPECT_EQ(next(), "RuntimeStop");
  // The inotify descriptor and the notifier's wake descriptor are closed;
  // counted by kind, as other work may hold a descriptor for a moment.
  const std::size_t inotify = open_fd_count("anon_inode:inotify");
  const std::size_t wake = open_fd_count("anon_inode:[eventfd]");
  ASSERT_GE(inotify, 1U);
  tasks_.reset();  // aborts the task
  // Polled, since the notifier may be released on another thread after the reset has returned.
  EXPECT_TRUE(eventually([&] {
    return open_fd_count("anon_inode:inotify") == inotify - 1 && open_fd_count("anon_inode:[eventfd]") == wake - 1;
  })) << open_fd_count("anon_inode:inotify") << " " << open_fd_count("anon_inode:[eventfd]");
  std::ofstream(socket_).close();
  EXPECT_EQ(next_event(channel_.second, 100ms), "nothing");
}

TEST(FileWatchTest, ReleasedInsideItsOwnNotifiersCallback) {
  // A watching task can end on the notifier's thread: woken there after its
  // runtime stopped, it is destroyed where it is woken, with its watch.
  namespace notify = karvel::platform::notify;
  TempDir dir;
  std::unique_ptr<FileWatch> watch;
  std::promise<void> released;
  auto channel = karvel::platform::thread_channel::channel<notify::WatchResult>(1);
  // The notifier must exist before the FileWatch that owns it, so the callback reaches the watch
  // through the outer pointer. One new file causes several results; those after the release find
  // the pointer null and return, as a second set_value would throw.
  auto notifier = notify::Notifier::create([&](notify::WatchResult) {
    if (!watch) return;
    watch.reset();
    released.set_value();
  });
  ASSERT_TRUE(notifier.ok());
  watch = std::make_unique<FileWatch>(std::move(notifier).value(), std::move(channel.second));
  ASSERT_TRUE(watch->notifier().watch(dir.path()).ok());
  std::ofstream(dir.path() / "other").close();
  // The promise is set only after the FileWatch destructor has returned inside the callback. A
  // destructor that waited there for its own thread would never get that far, and the wait would
  // time out.
  EXPECT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(SocketWatcherTest, EachWatchResultGetsItsReaction) {
  namespace notify = karvel::platform::notify;
  // The constructor only stores the paths, so this directory need not exist. handle() publishes
  // before it returns, which is why a timeout of 0 ms is enough to read the event.
  const SocketWatcher watcher(channel_.first, "/run/codesysextension/events.sock");
  auto event = [](notify::EventKind kind, const char* path) {
    return notify::Event{kind, notify::SubKind::Any, {path}, std::nullopt};
  };
  // The doubled separator here and the trailing one below leave the same components as the stored
  // path, so both name the socket.
  watcher.handle(event(notify::EventKind::Create, "/run//codesysextension/events.sock"));
  EXPECT_EQ(next_event(channel_.second, 0ms), "RuntimeStart");
  watcher.handle(event(notify::EventKind::Remove, "/run/codesysextension/events.sock/"));
  EXPECT_EQ(next_event(channel_.second, 0ms), "RuntimeStop");
  watcher.handle(event(notify::EventKind::Create, "/run/codesysextension/other"));
  EXPECT_EQ(next_event(channel_.second, 0ms), "nothing");
  // The socket's own path does not help here: a kind other than Create or Remove publishes
  // nothing.
  watcher.handle(event(notify::EventKind::Other, "/run/codesysextension/events.sock"));
  // Changes of the directory itself other than its going away: a TRACE line.
  watcher.handle(notify::Event{notify::EventKind::Modify, notify::SubKind::MetadataAny, {"/run/codesysextension"}, {}});
  // No error comes back for a failed watch result, which means the watch goes on.
  EXPECT_FALSE(watcher.handle(notify::WatchError{notify::WatchError::Kind::Io, "Input/output error (os error 5)",
                                                 {"/run/codesysextension"}}));
  EXPECT_EQ(next_event(channel_.second, 0ms), "nothing");
  ASSERT_TRUE(log_.wait_for("socket-file watch error"));
  // Three lines for six calls: the creations and the removal are silent, whether or not they name
  // the socket.
  EXPECT_EQ(log_.matching("socket_watcher"),
            (std::vector<std::string>{
                "TRACE karvel_bridge::codesys_event_collector::socket_watcher: socket watcher ignored "
                "file event: Event { kind: Other, paths: [\"/run/codesysextension/events.sock\"], "
                "cookie: None }",
                "TRACE karvel_bridge::codesys_event_collector::socket_watcher: socket watcher ignored "
                "file event: Event { kind: Modify(Metadata(Any)), paths: [\"/run/codesysextension\"], "
                "cookie: None }",
                " WARN karvel_bridge::codesys_event_collector::socket_watcher: socket-file watch error: "
                "Error { kind: Io(Input/output error (os error 5)), paths: [\"/run/codesysextension\"] }"}));

  // The directory itself deleted, or moved away: an ERROR line and the
  // error that ends the watch; nothing is published.
  const struct {
    notify::Event event;
    // Quotes the stored directory, not the path in the event, so the trailing separator of the
    // first case does not show up.
    const char* message;
  } gone[] = {
      {{notify::EventKind::Remove, notify::SubKind::Any, {"/run/codesysextension/"}, {}},
       "watched directory \"/run/codesysextension\" was removed"},
      {{notify::EventKind::Modify, notify::SubKind::NameAny, {"/run/codesysextension"}, {}},
       "watched directory \"/run/codesysextension\" was moved away"},
  };
  for (const auto& c : gone) {
    const std::optional<karvel::platform::Error> ended = watcher.handle(c.event);
    ASSERT_TRUE(ended) << c.message;
    EXPECT_EQ(ended->message(), c.message);
    ASSERT_TRUE(log_.wait_for(c.message));
    EXPECT_EQ(log_.matching(c.message),
              std::vector<std::string>{"ERROR karvel_bridge::codesys_event_collector::socket_watcher: "
                                       "socket watcher stopped: " + std::string(c.message)});
  }
  EXPECT_EQ(next_event(channel_.second, 0ms), "nothing");
}

// The watched directory deleted while watched (after its socket, which
// publishes RuntimeStop): the task ends with the panic, and a directory
// made again under the same name changes nothing.
TEST_F(SocketWatcherTest, DeletedDirectoryEndsTheTaskWithThePanic) {
  auto fake = std::make_unique<FakeExtension>(socket_.string());
  start();
  EXPECT_EQ(next(), "RuntimeStart");
  fake.reset();
  EXPECT_EQ(next(), "RuntimeStop");
  // Removes only an empty directory, so the socket has to be gone first. The directory is made
  // again at once, perhaps before the task has seen the removal; the task still ends, as it acts
  // on the event and does not look the path up again.
  fs::remove(dir_.path());
  fs::create_directory(dir_.path());
  // A future gives the wait a limit; block_on would hang the test if the watch went on.
  auto joined = boost::asio::co_spawn(runtime_.executor(), tasks_->join_next(), boost::asio::use_future);
  ASSERT_EQ(joined.wait_for(karvel::test_support::kPatience), std::future_status::ready) << "the watch went on";
  const auto outcome = joined.get();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, karvel::platform::JoinOutcome::Kind::Panicked);
  const std::string message = "watched directory \"" + dir_.path().string() + "\" was removed";
  EXPECT_EQ(outcome->panic_message, "SocketWatcher stopped with error: " + message);
  ASSERT_TRUE(log_.wait_for(message));
  EXPECT_EQ(log_.matching("ERROR"),
            std::vector<std::string>{"ERROR karvel_bridge::codesys_event_collector::socket_watcher: "
                                     "socket watcher stopped: " + message});
  EXPECT_EQ(next_event(channel_.second, 50ms), "nothing");
}

// The failed publish throws straight through the task, so the message lacks the "SocketWatcher
// stopped with error" prefix, which is added only to errors the watch returns.
TEST_F(SocketWatcherTest, PublishWithoutReceiverPanics) {
  FakeExtension fake(socket_.string());
  auto [lonely, gone] = karvel::platform::broadcast::channel<CodesysEvent>(4);
  { EventReceiver drop = std::move(gone); }
  tasks_->spawn(SocketWatcher::run(SocketWatcher(lonely, socket_)));
  auto outcome = runtime_.block_on(tasks_->join_next());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->panic_message, "Failed to send RuntimeStart event: SendError(RuntimeStart)");
}

TEST(SocketWatcher, PathsCompareByComponentsAndNeedAParent) {
  // A "." after the first component is dropped. The last pair differs by its root, which counts as
  // a component of its own.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/run/x/events.sock", "/run/x/events.sock", true},
      {"/run//x/events.sock", "/run/x/events.sock", true},
      {"/run/x/events.sock/", "/run/x/events.sock", true},
      {"/run/x/./events.sock", "/run/x/events.sock", true},
      {"/run/x/events.sock", "/run/x/events.soc", false},
      {"/run/x/events.sock", "/run/y/events.sock", false},
      {"run/x/events.sock", "/run/x/events.sock", false},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_path(a, b), same) << a << " vs " << b;

  auto [sender, receiver] = karvel::platform::broadcast::channel<CodesysEvent>(4);
  EXPECT_EQ(SocketWatcher(sender, "/run/codesysextension/events.sock").parent_dir(), "/run/codesysextension");
  EXPECT_EQ(SocketWatcher(sender, "/run/codesysextension//events.sock/").parent_dir(), "/run/codesysextension");
  try {
    // "/" has a single component, the root, and so no parent; the constructor throws while it
    // initialises its members.
    SocketWatcher watcher(sender, "/");
    ADD_FAILURE() << "no panic";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "should get parent folder of socket-path");
  }
}

// With a capacity of 1, the first send returns at once and the second stays blocked with its
// result until the task takes one. Taking /d/1 thus lets the send of /d/2 return and that of /d/3
// block; taking /d/2 moves this on to /d/4, which only the close releases, as a failed send.
TEST(SocketWatcher, ForwardingWaitsWhileTwoResultsWaitAndPanicsWhenTheTaskIsGone) {
  auto [sender, receiver] = karvel::platform::thread_channel::channel<karvel::platform::notify::WatchResult>(1);
  auto change = [](const char* name) {
    return karvel::platform::notify::Event{karvel::platform::notify::EventKind::Create,
                                           karvel::platform::notify::SubKind::File, {name}, std::nullopt};
  };
  std::atomic<int> forwarded{0};
  auto notifier_thread = std::async(std::launch::async, [&, sender = std::move(sender)]() mutable {
    for (const char* name : {"/d/1", "/d/2", "/d/3"}) {
      SocketWatcher::forward_file_event(sender, change(name));
      ++forwarded;
    }
    try {
      SocketWatcher::forward_file_event(sender, change("/d/4"));  // waits: the task never takes it
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no panic");
  });
  ASSERT_TRUE(eventually([&] { return forwarded >= 1; }));
  // Given time to forward the second change, which it must not yet.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(forwarded, 1) << "the second change waits until the task takes one";
  EXPECT_TRUE(receiver.try_recv().value.has_value());
  ASSERT_TRUE(eventually([&] { return forwarded >= 2; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(forwarded, 2) << "the third change waits for the next take";
  EXPECT_TRUE(receiver.try_recv().value.has_value());
  ASSERT_TRUE(eventually([&] { return forwarded >= 3; }));
  receiver.close();
  EXPECT_EQ(notifier_thread.get(), "socket channel should not close");
}

}  // namespace
}  // namespace karvel_bridge::codesys_event_collector
