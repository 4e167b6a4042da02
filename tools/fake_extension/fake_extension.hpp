// A stand-in for the CODESYS runtime extension's events socket, for tests
// and for trying the bridge by hand.
//
// It listens on a Unix-domain stream socket (a file path, or an abstract
// name when the address begins with a NUL byte), reads one 16-byte
// registration request per connection and answers it as configured for the
// requested event id. Connections whose registration succeeded stay open;
// event records are sent on them on command.
//
// Everything runs on one thread of its own with plain blocking sockets, so
// the peer shares nothing with the code under test.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace karvel::tools {

// How a registration is answered.
enum class Answer {
  Success,            // result 0; the connection stays open for events
  NoSuchEvent,        // result 16
  NoMoreConnections,  // result 17
  ShortReply,         // only 6 bytes of a reply, then close
  CloseWithoutReply,  // close at once, without a reply
};

// The registration requests and event records as bytes on the wire.
std::array<std::uint8_t, 12> encode_response(std::uint32_t result);
std::array<std::uint8_t, 76> encode_full_event(std::uint32_t event_id, const std::string& name,
                                               std::uint32_t state, std::uint32_t message_type = 0);
std::array<std::uint8_t, 8> encode_short_event(std::uint32_t event_id,
                                               std::uint32_t message_type = 0);

class FakeExtension {
 public:
  // Binds and listens on `address`, then serves on its own thread. A file
  // left at the path is replaced. Throws std::system_error on failure.
  explicit FakeExtension(std::string address);
  // Closes every connection and the listener, and removes the socket file.
  ~FakeExtension();
  FakeExtension(const FakeExtension&) = delete;
  FakeExtension& operator=(const FakeExtension&) = delete;

  // The answer for `event_id` from now on (Success when never set).
  void set_answer(std::uint32_t event_id, Answer answer);

  // The event ids of the registration requests received, in arrival order.
  std::vector<std::uint32_t> requested_events() const;
  // The raw requests, in arrival order.
  std::vector<std::array<std::uint8_t, 16>> requests() const;
  // Waits until `count` requests have arrived; false after `timeout` (long
  // enough for sanitizer builds under emulation).
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Connections that registered successfully and are still open, per event.
  std::size_t open_connections(std::uint32_t event_id) const;
  // Waits until `event_id` has `count` open registered connections.
  bool wait_for_open(std::uint32_t event_id, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Writes `bytes` in one write to every open connection of `event_id`;
  // returns how many connections were written to.
  std::size_t send(std::uint32_t event_id, std::span<const std::uint8_t> bytes);
  // Ends the open connections of `event_id`; the bridge's side reads the end.
  void close_connections(std::uint32_t event_id);

  const std::string& address() const { return address_; }

 private:
  void serve();
  void handle_connection(int fd);

  std::string address_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::uint32_t, Answer> answers_;
  std::vector<std::array<std::uint8_t, 16>> requests_;
  std::multimap<std::uint32_t, int> open_;  // event id -> connection
  std::thread thread_;
};

}  // namespace karvel::tools
