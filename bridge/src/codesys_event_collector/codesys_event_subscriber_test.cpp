/*
 * Drives subscription attempts against a fake extension and checks the exact error report each
 * ends with and the events it publishes. An attempt runs as a coroutine on the runtime's workers
 * and delivers its report through a future, while the test thread plays the other side: it waits
 * for the open connection, sends bytes and closes it. The fixture's channel keeps a receiver alive
 * so that events can be published; the test of a missing receiver makes a channel of its own.
 */
#include "codesys_event_collector/codesys_event_subscriber.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "codesys_event_collector/collector_test_support.hpp"
#include "fake_extension/fake_extension.hpp"

namespace karvel_bridge::codesys_event_collector {
namespace {

namespace asio = boost::asio;
using karvel::tools::Answer;
using karvel::tools::FakeExtension;
using namespace testing;

constexpr auto kExitDone = static_cast<std::uint32_t>(EventId::CmpAppEvtExitDone);
constexpr auto kStateChanged = static_cast<std::uint32_t>(EventId::CmpAppEvtStateChanged);
constexpr auto kLogin = static_cast<std::uint32_t>(EventId::CmpDeviceEvtCmpDeviceInteractiveLogin);

// One attempt at a time against a fake extension in a temporary folder.
class SubscriberTest : public ::testing::Test {
 protected:
  // The pair keeps the first receiver in channel_.second. Were it dropped, a first event would end
  // the attempt with "channel closed".
  SubscriberTest() : channel_(karvel::platform::broadcast::channel<CodesysEvent>(64)) {}

  CodesysConnector connector(const std::filesystem::path& path) {
    return CodesysConnector(channel_.first, path, token_);
  }
  // Starts one attempt on the runtime's workers; yields the report of its error.
  std::future<std::string> attempt(CodesysConnector c, EventId id) {
    return asio::co_spawn(runtime_.executor(), report_of(std::move(c), id), asio::use_future);
  }
  // Static and with parameters by value: the coroutine frame owns the connector and refers to
  // nothing in the fixture or in the caller's stack, which may be gone when it resumes.
  static karvel::platform::Task<std::string> report_of(CodesysConnector c, EventId id) {
    co_return (co_await subscribe_to_event(std::move(c), id)).report();
  }
  static std::string result_of(std::future<std::string>& f) {
    // Bounds the wait, since get() on an attempt that hangs would block the whole test run. An
    // exception thrown in the coroutine comes out of get().
    if (f.wait_for(karvel::test_support::kPatience) != std::future_status::ready) {
      throw std::runtime_error("attempt did not end");
    }
    return f.get();
  }
  // The next event of the test's receiver; none for a lag or the end.
  std::optional<CodesysEvent> next_event() {
    // Two layers are unwrapped: first whether there is a result at all, then whether that result
    // holds an event.
    auto r = next_result(channel_.second);
    if (!r) return std::nullopt;
    if (auto* e = std::get_if<CodesysEvent>(&*r)) return *e;
    return std::nullopt;
  }

  karvel::platform::Runtime runtime_{2};
  karvel::platform::CancelToken token_;
  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::filesystem::path socket_ = dir_.path() / "events.sock";
  std::pair<EventSender, EventReceiver> channel_;
};

// Every row runs a new fake and a new attempt on the same socket path, so a failed attempt must
// leave nothing behind that disturbs the next one.
TEST_F(SubscriberTest, BadRepliesAndMessagesEndOnlyThatAttemptWithTheirError) {
  struct Case {
    const char* what;
    EventId served;
    Answer answer;
    // Null where the reply itself ends the attempt; otherwise the action that provokes the error
    // once the connection is registered.
    std::function<void(FakeExtension&, std::uint32_t)> after_registration;
    std::string expected;
  };
  auto send = [](std::vector<std::uint8_t> bytes) {
    // Captures the bytes by copy, because the inner lambda is called long after the parameter of
    // the outer one is gone.
    return [bytes](FakeExtension& fake, std::uint32_t id) { fake.send(id, bytes); };
  };
  auto full = [](std::uint32_t state, std::uint32_t type = 0) {
    return [state, type](FakeExtension& fake, std::uint32_t id) {
      fake.send(id, karvel::tools::encode_full_event(id, "App", state, type));
    };
  };
  // Shared by the short and the absent reply, since both leave the response incomplete.
  const std::string bad_response =
      "Failed to deserialize response\n\nCaused by:\n    io error: failed to fill whole buffer";
  // Shared by a closed connection, read as 0 bytes, and a message of 9 bytes.
  const std::string bad_size = "Failed to deserialize event message\n\nCaused by:\n    Invalid message size";
  // The last row differs in where it fails: its 8 bytes decode as a valid short message, and only
  // the mapping to an event misses the full fields. Its report therefore carries no
  // deserialisation context.
  const Case cases[] = {
      {"no such event", EventId::CmpAppEvtExitDone, Answer::NoSuchEvent, nullptr, "No such event"},
      {"no more connections", EventId::CmpAppEvtExitDone, Answer::NoMoreConnections, nullptr,
       "No more connections possible"},
      {"short reply", EventId::CmpAppEvtExitDone, Answer::ShortReply, nullptr, bad_response},
      {"no reply", EventId::CmpAppEvtExitDone, Answer::CloseWithoutReply, nullptr, bad_response},
      {"closed after registering", EventId::CmpAppEvtExitDone, Answer::Success,
       [](FakeExtension& fake, std::uint32_t id) { fake.close_connections(id); }, bad_size},
      {"9-byte message", EventId::CmpAppEvtExitDone, Answer::Success, send(std::vector<std::uint8_t>(9)),
       bad_size},
      {"state out of range", EventId::CmpAppEvtStateChanged, Answer::Success, full(6),
       "Failed to deserialize event message\n\nCaused by:\n    Invalid application state"},
      {"message type out of range", EventId::CmpAppEvtStateChanged, Answer::Success, full(1, 4),
       "Failed to deserialize event message\n\nCaused by:\n    Invalid message type"},
      {"short message type out of range", EventId::CmpAppEvtExitDone, Answer::Success,
       send({0, 0, 0, 0, 7, 0, 0, 0}),
       "Failed to deserialize event message\n\nCaused by:\n"
       "    0: Failed to deserialize\n    1: invalid value: 7, expected one of: 0, 1, 2, 3"},
      {"short StateChanged", EventId::CmpAppEvtStateChanged, Answer::Success,
       send({0x2B, 0, 1, 0, 0, 0, 0, 0}), "Received StateChanged event with missing fields"},
  };
  // Taken after the first case: the runtime's reactor opens its own
  // descriptors with the first socket.
  std::optional<std::size_t> fds_after_first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = static_cast<std::uint32_t>(c.served);
    {
      // The inner scope destroys the fake and the connector before the descriptors are counted.
      FakeExtension fake(socket_.string());
      fake.set_answer(id, c.answer);
      CodesysConnector shared = connector(socket_);
      auto done = attempt(shared, c.served);
      if (c.after_registration) {
        // The action needs a connection to act on, and the attempt opens it on another thread.
        ASSERT_TRUE(fake.wait_for_open(id, 1));
        c.after_registration(fake, id);
      }
      EXPECT_EQ(result_of(done), c.expected);
      // The lock must be free however the attempt ended, or later attempts sharing it would wait
      // forever.
      EXPECT_FALSE(shared.connect_lock().is_locked());
    }
    if (!fds_after_first) fds_after_first = open_fd_count();
    // In the first round the count is compared with itself; from the second round on, one leaked
    // descriptor fails the test.
    EXPECT_EQ(open_fd_count(), *fds_after_first) << "an attempt left a descriptor open";
  }
  EXPECT_EQ(channel_.second.try_recv(), std::nullopt) << "no event for a bad message";
}

TEST_F(SubscriberTest, ConnectFailuresAreTheIoOrPathErrorItself) {
  // A socket file that nobody listens on.
  const std::filesystem::path stale = dir_.path() / "stale.sock";
  {
    // bind() creates the file, and closing the descriptor does not remove it, so a later connect
    // finds the path but no listener.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Both length cases are one byte too long: "/" plus 107 letters makes 108 bytes, and the
  // abstract name has 108 after its NUL. The path with the inner NUL is given its length of 8,
  // because a plain literal would end at "/run/a". No fake runs here, so socket_ does not exist.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {socket_, "No such file or directory (os error 2)"},
      {stale, "Connection refused (os error 111)"},
      {"/" + std::string(107, 'p'), "path must be shorter than SUN_LEN"},
      {std::string("/run/a\0b", 8), "paths must not contain interior null bytes"},
      {std::string(1, '\0') + std::string(108, 'n'), "abstract socket name must be shorter than SUN_LEN"},
  };
  for (const auto& [path, expected] : cases) {
    auto done = attempt(connector(path), EventId::CmpAppEvtExitDone);
    EXPECT_EQ(result_of(done), expected);
  }
}

// Three connections publish into one channel. Each send is followed by a wait for its event, which
// keeps the expected order definite.
TEST_F(SubscriberTest, MessagesBecomeEventsOfTheServedIdWhateverTheirContent) {
  FakeExtension fake(socket_.string());
  auto state_changed = attempt(connector(socket_), EventId::CmpAppEvtStateChanged);
  auto exit_done = attempt(connector(socket_), EventId::CmpAppEvtExitDone);
  auto login = attempt(connector(socket_), EventId::CmpDeviceEvtCmpDeviceInteractiveLogin);
  ASSERT_TRUE(fake.wait_for_open(kStateChanged, 1));
  ASSERT_TRUE(fake.wait_for_open(kExitDone, 1));
  ASSERT_TRUE(fake.wait_for_open(kLogin, 1));

  // A 76-byte record: the name field "App" padded with NULs, state 1.
  fake.send(kStateChanged, karvel::tools::encode_full_event(kStateChanged, "App", 1));
  auto event = next_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(debug_form(*event), R"(StateChanged(StateChangedValue { application_name: "App", state: Run }))");
  // The event id inside the record plays no part.
  fake.send(kStateChanged, karvel::tools::encode_full_event(kExitDone, "Other", 2));
  event = next_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, CodesysEvent::state_changed({"Other", ApplicationState::Stop}));

  fake.send(kExitDone, karvel::tools::encode_short_event(kExitDone));
  EXPECT_EQ(next_event(), CodesysEvent::exit_done());
  // The reverse of the mismatch above: a full record on the ExitDone connection gives a plain
  // ExitDone, and its name and state are dropped.
  fake.send(kExitDone, karvel::tools::encode_full_event(kStateChanged, "App", 1));
  EXPECT_EQ(next_event(), CodesysEvent::exit_done());
  fake.send(kLogin, karvel::tools::encode_short_event(0));
  EXPECT_EQ(next_event(), CodesysEvent::device_interactive_login());

  // The requests carry the component of the event: 14 for the login, 2 otherwise.
  for (const auto& request : fake.requests()) {
    // Puts the id together from its three low bytes, lowest first: 0x2B, 0x00, 0x01 give 0x1002B.
    const std::uint32_t id = request[12] | request[13] << 8 | request[14] << 16;
    const std::array<std::uint8_t, 12> head = {0, 0, 0, 0, 1, 0, 0, 0,
                                               static_cast<std::uint8_t>(id == kLogin ? 14 : 2), 0, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), request.begin())) << std::hex << id;
  }
  // Closing is the only way these attempts end here, and each reports it as a message of invalid
  // size.
  fake.close_connections(kStateChanged);
  fake.close_connections(kExitDone);
  fake.close_connections(kLogin);
  for (auto* f : {&state_changed, &exit_done, &login}) {
    EXPECT_EQ(result_of(*f), "Failed to deserialize event message\n\nCaused by:\n    Invalid message size");
  }
}

TEST_F(SubscriberTest, AbstractSocketNameAndAMissingReceiver) {
  // The process id keeps test runs at the same time apart, since an abstract name is not confined
  // to the temporary folder.
  const std::string name = std::string(1, '\0') + "karvel-events-test-" + std::to_string(::getpid());
  FakeExtension fake(name);
  // A channel without receivers: the first message ends the attempt.
  auto [lonely, gone] = karvel::platform::broadcast::channel<CodesysEvent>(4);
  { EventReceiver drop = std::move(gone); }
  auto done = attempt(CodesysConnector(lonely, name, token_), EventId::CmpAppEvtExitDone);
  // Registration succeeds even without a receiver; the lack shows only when the first event is to
  // be published.
  ASSERT_TRUE(fake.wait_for_open(kExitDone, 1));
  fake.send(kExitDone, karvel::tools::encode_short_event(kExitDone));
  EXPECT_EQ(result_of(done), "channel closed");
}

}  // namespace
}  // namespace karvel_bridge::codesys_event_collector
