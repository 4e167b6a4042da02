/*
 * Carries one subscription from connect to its end: it connects under the connector's lock, sends
 * the registration request, reads the reply and then turns messages into events on the channel
 * until something fails. Failures are returned as Error values, mostly with the failed step as
 * context, while an aborted socket operation is rethrown as an exception and skips that reporting.
 * The published variant follows from the event the connection was registered for. The socket is
 * local to the coroutine, so the connection closes however the attempt ends.
 */
#include "codesys_event_collector/codesys_event_subscriber.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/log.hpp"

namespace karvel_bridge::codesys_event_collector {

namespace asio = boost::asio;
using karvel::platform::Error;
using karvel::platform::Result;
using event_protocol::EventMessage;
using event_protocol::RegisterResult;

namespace {

// Makes an operation yield its error code first in a tuple instead of throwing, so the end of the
// stream can be told from a failure by a plain comparison.
constexpr auto kAsResult = asio::as_tuple(asio::use_awaitable);

// Operations awaited through as_tuple report an abort as an error code
// instead of throwing; rethrow it, so an aborted attempt runs no further
// and logs nothing.
void rethrow_abort(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// One read of at most `buffer.size()` bytes; the end of the stream is a
// read of 0 bytes, not an error.
asio::awaitable<Result<std::size_t>> read_once(asio::local::stream_protocol::socket& socket,
                                              std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAsResult);
  // Must come before the general test below, because eof arrives as an error code too and would
  // otherwise be reported as an I/O failure.
  if (ec == asio::error::eof) co_return std::size_t{0};
  rethrow_abort(ec);
  if (ec) co_return Error::from_error_code(ec);
  co_return n;
}

}  // namespace

// Checks the path and builds the address first, so a path error costs no descriptor. It then calls
// connect() on the raw descriptor and suspends on the socket object only if the connection is
// still in progress.
asio::awaitable<Result<void>> connect_unix_stream(asio::local::stream_protocol::socket& socket,
                                                  const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (!bytes.empty() && bytes[0] == '\0') {
    const std::size_t name_length = bytes.size() - 1;
    // On Linux sun_path has 108 bytes and the first is the NUL marker, so a name of 107 bytes fits
    // and one of 108 is refused.
    if (name_length >= sizeof address.sun_path) {
      co_return Error("abstract socket name must be shorter than SUN_LEN");
    }
    // The address was zero-initialised, so sun_path[0] already holds the NUL that marks an
    // abstract name.
    std::memcpy(address.sun_path + 1, bytes.data() + 1, name_length);
    // For an abstract name the length decides which bytes belong to it. Passing the size of the
    // whole structure would make the trailing zeros part of the name and address a different
    // socket.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_length);
  } else {
    if (bytes.find('\0') != std::string::npos) {
      co_return Error("paths must not contain interior null bytes");
    }
    // One byte stays free for the terminator: 107 bytes fit, 108 do not.
    if (bytes.size() >= sizeof address.sun_path) co_return Error("path must be shorter than SUN_LEN");
    std::memcpy(address.sun_path, bytes.data(), bytes.size());
    // The last 1 counts the terminating NUL, which the zeroed address supplies. On Linux "/tmp/a"
    // gives 2 + 6 + 1 = 9.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes.size() + 1);
  }

  // Non-blocking, so that connect() cannot hold up the worker thread; close-on-exec, so that a
  // program started later does not inherit the connection.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return Error::from_errno(errno);
  boost::system::error_code assign_error;
  // Once assigned, the descriptor belongs to the socket object, and the later error returns need
  // no close. Only a failed assign leaves it to be closed by hand.
  socket.assign(asio::local::stream_protocol(), fd, assign_error);
  if (assign_error) {
    ::close(fd);
    co_return Error::from_error_code(assign_error);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) co_return Result<void>();
  // A Unix socket whose listener has a full backlog answers EAGAIN: that
  // connect was refused, not started.
  if (errno != EINPROGRESS) co_return Error::from_errno(errno);

  // In progress: the connection stands once the socket is writable and
  // reports no pending error.
  auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, kAsResult);
  rethrow_abort(ec);
  if (ec) co_return Error::from_error_code(ec);
  int pending = 0;
  socklen_t pending_length = sizeof pending;
  // Two failures are kept apart: that of getsockopt itself is in errno, that of the connect is in
  // pending.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_length) < 0) {
    co_return Error::from_errno(errno);
  }
  if (pending != 0) co_return Error::from_errno(pending);
  co_return Result<void>();
}

// Of the message, only a StateChanged connection uses anything, namely the name and the state. The
// other connections ignore the content, and an id without a case falls through to the error at the
// end.
Result<CodesysEvent> event_for(EventId served, const EventMessage& message) {
  switch (served) {
    case EventId::CmpDeviceEvtCmpDeviceInteractiveLogin: return CodesysEvent::device_interactive_login();
    case EventId::CmpAppEvtStartDone: return CodesysEvent::start_done();
    case EventId::CmpAppEvtStopDone: return CodesysEvent::stop_done();
    case EventId::CmpAppEvtResetDone: return CodesysEvent::reset_done();
    case EventId::CmpAppEvtExitDone: return CodesysEvent::exit_done();
    case EventId::CmpAppEvtAllBootprojectsLoaded: return CodesysEvent::all_boot_projects_loaded();
    case EventId::CmpAppEvtCmpAppException: return CodesysEvent::app_exception();
    case EventId::CmpAppEvtStateChanged: {
      const auto* full = message.full();
      if (full == nullptr) return Error("Received StateChanged event with missing fields");
      return CodesysEvent::state_changed(
          StateChangedValue{message.application_name(), full->application_state});
    }
  }
  return Error("Unknown event id");
}

asio::awaitable<Error> subscribe_to_event(CodesysConnector connector, EventId served) {
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  {
    // Held only until the connection stands or fails.
    auto connect_guard = co_await connector.connect_lock().lock();
    Result<void> connected = co_await connect_unix_stream(socket, connector.socket_path());
    // Returned without context, so the report is just the I/O or path error.
    if (!connected.ok()) co_return std::move(connected).error();
  }

  auto request = event_protocol::encode_event_register_request(
      event_protocol::EventRegisterRequest::for_event(served));
  if (!request.ok()) co_return std::move(request).error().context("Failed to serialize event request");
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request.value()), kAsResult);
  rethrow_abort(write_error);
  if (write_error) {
    co_return Error::from_error_code(write_error).context("Failed to write request to socket");
  }
  if (written != request.value().size()) {
    co_return Error("write zero").context("Failed to write request to socket");
  }

  std::array<std::uint8_t, RESPONSE_BUFFER_SIZE> reply{};
  // A peer that closes without replying gives 0 bytes here, which then fails in the
  // deserialisation below just as a short reply does.
  Result<std::size_t> reply_length = co_await read_once(socket, reply);
  if (!reply_length.ok()) {
    co_return std::move(reply_length).error().context("Failed to read response from socket");
  }
  auto response = event_protocol::deserialize_event_register_response(
      std::span<const std::uint8_t>(reply.data(), reply_length.value()));
  if (!response.ok()) co_return std::move(response).error().context("Failed to deserialize response");
  // Success alone leaves the switch; a refusal ends the attempt before anything is logged or
  // published.
  switch (response.value().result) {
    case RegisterResult::NoMoreConnections: co_return Error("No more connections possible");
    case RegisterResult::NoSuchEvent: co_return Error("No such event");
    case RegisterResult::Success: break;
  }
  KLOG_INFO(kCodesysEventSubscriberLogTarget, "Registration for '{}' succeeded", served);

  for (;;) {
    // Each read is one whole message; nothing carries over to the next.
    std::array<std::uint8_t, event_protocol::EVENT_MESSAGE_SIZE> buffer{};
    Result<std::size_t> length = co_await read_once(socket, buffer);
    if (!length.ok()) co_return std::move(length).error().context("Failed to read event message");
    auto message = event_protocol::decode_event_message(
        std::span<const std::uint8_t>(buffer.data(), length.value()));
    // This is also how a closed connection ends the loop: the read gives 0 bytes, which is no
    // valid message size.
    if (!message.ok()) co_return std::move(message).error().context("Failed to deserialize event message");
    Result<CodesysEvent> event = event_for(served, message.value());
    if (!event.ok()) co_return std::move(event).error();
    // send() returns a value if the event could not be sent, so a true condition means there is no
    // receiver left.
    if (connector.event_sender().send(std::move(event).value())) co_return Error("channel closed");
  }
}

}  // namespace karvel_bridge::codesys_event_collector
