/*
 * Plays the serving end of a Unix-domain events socket. One background thread accepts connections,
 * reads a 16-byte request from each, answers by the event id in its last four bytes, and either
 * keeps the connection in open_ or closes it. Callers' threads send on kept connections or shut
 * them down, but closing is left to the serving thread, or to the destructor once that thread has
 * ended. mu_ guards answers_, requests_ and open_, and changed_ wakes the waiting methods when
 * requests_ or open_ changes.
 */
#include "fake_extension/fake_extension.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

namespace karvel::tools {

namespace {

// Lowest byte first, whatever the host's byte order: 0x1002B becomes 2B 00 01 00.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Call it straight after the failing call, before anything else can overwrite errno.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Reads exactly `n` bytes, waiting at most two seconds for each part.
bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  // A stream may deliver the request in pieces, so reading goes on from out + got; the two seconds
  // start anew for each piece.
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::array<std::uint8_t, 12> encode_response(std::uint32_t result) {
  std::array<std::uint8_t, 12> out{};
  put_u32(out.data() + 4, 2);  // any valid message type
  put_u32(out.data() + 8, result);
  return out;
}

// Layout: id at 0, message type at 4, name at 8 to 71, state at 72. A shorter name is padded with
// zeros; one of 64 bytes or more fills the field and leaves no terminator.
std::array<std::uint8_t, 76> encode_full_event(std::uint32_t event_id, const std::string& name,
                                               std::uint32_t state, std::uint32_t message_type) {
  std::array<std::uint8_t, 76> out{};
  put_u32(out.data(), event_id);
  put_u32(out.data() + 4, message_type);
  std::memcpy(out.data() + 8, name.data(), std::min<std::size_t>(name.size(), 64));
  put_u32(out.data() + 72, state);
  return out;
}

std::array<std::uint8_t, 8> encode_short_event(std::uint32_t event_id, std::uint32_t message_type) {
  std::array<std::uint8_t, 8> out{};
  put_u32(out.data(), event_id);
  put_u32(out.data() + 4, message_type);
  return out;
}

FakeExtension::FakeExtension(std::string address) : address_(std::move(address)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps room for a path's closing NUL. Refusing an empty address also makes address_[0]
  // valid here and in the destructor.
  if (address_.empty() || address_.size() >= sizeof addr.sun_path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket address");
  }
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  const bool abstract = address_[0] == '\0';
  // A path counts its closing NUL, an abstract name does not, since every counted byte is part of
  // such a name. Six bytes give the offset plus 7 for a path, plus 6 for an abstract name.
  const socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (abstract ? 0 : 1));
  // bind fails if the path already exists.
  if (!abstract) ::unlink(address_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw_errno("socket");
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) < 0 ||
      ::listen(listen_fd_, 16) < 0 || ::pipe2(wake_fds_, O_CLOEXEC) < 0) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(listen_fd_);
    throw std::system_error(err, std::generic_category(), "bind/listen");
  }
  // Started last, because serve() uses the listener and the wake pipe at once.
  thread_ = std::thread([this] { serve(); });
}

FakeExtension::~FakeExtension() {
  const char stop = 'x';
  // Makes the wake pipe readable, which ends serve()'s otherwise unlimited poll.
  [[maybe_unused]] auto w = ::write(wake_fds_[1], &stop, 1);
  // After the join no other thread of this object touches open_ or the descriptors, so they can be
  // closed without the lock.
  thread_.join();
  for (auto& [id, fd] : open_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
  if (address_[0] != '\0') ::unlink(address_.c_str());
}

void FakeExtension::set_answer(std::uint32_t event_id, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[event_id] = answer;
}

std::vector<std::uint32_t> FakeExtension::requested_events() const {
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> out;
  for (const auto& r : requests_) out.push_back(get_u32(r.data() + 12));
  return out;
}

std::vector<std::array<std::uint8_t, 16>> FakeExtension::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeExtension::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t FakeExtension::open_connections(std::uint32_t event_id) const {
  std::lock_guard lock(mu_);
  return open_.count(event_id);
}

bool FakeExtension::wait_for_open(std::uint32_t event_id, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Tests for equality, so a count of 0 waits until the last connection is gone.
  return changed_.wait_for(lock, timeout, [&] { return open_.count(event_id) == count; });
}

std::size_t FakeExtension::send(std::uint32_t event_id, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  std::size_t sent = 0;
  auto [first, last] = open_.equal_range(event_id);
  for (auto it = first; it != last; ++it) {
    // With MSG_NOSIGNAL a vanished peer gives an error instead of a SIGPIPE that could end the
    // process. A partial write is not counted.
    if (::send(it->second, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(bytes.size())) {
      ++sent;
    }
  }
  return sent;
}

void FakeExtension::close_connections(std::uint32_t event_id) {
  std::lock_guard lock(mu_);
  auto [first, last] = open_.equal_range(event_id);
  // The serving thread polls these; it closes and forgets them once it sees
  // the end of the connection.
  for (auto it = first; it != last; ++it) ::shutdown(it->second, SHUT_RDWR);
}

void FakeExtension::serve() {
  for (;;) {
    // The listener, the stop pipe, and every open connection, to notice
    // when the other side closes one.
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    {
      // Copied under the lock so that poll can wait without it. Only this thread adds or removes
      // entries, so the copy stays current during the wait.
      std::lock_guard lock(mu_);
      for (const auto& [id, fd] : open_) fds.push_back({fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char discard[64];
      // Bytes from a registered peer are thrown away; 0 or an error counts as the end, which is
      // also how close_connections() takes effect.
      if (::recv(fds[i].fd, discard, sizeof discard, MSG_DONTWAIT) > 0) continue;
      std::lock_guard lock(mu_);
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->second == fds[i].fd) {
          ::close(it->second);
          open_.erase(it);
          changed_.notify_all();
          break;
        }
      }
    }
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Runs on this same thread, so a slow request delays the other connections and the stop
    // signal.
    if (fd >= 0) handle_connection(fd);
  }
}

void FakeExtension::handle_connection(int fd) {
  std::array<std::uint8_t, 16> request{};
  // An incomplete request is neither recorded nor announced to waiters.
  if (!read_exact(fd, request.data(), request.size())) {
    ::close(fd);
    return;
  }
  const std::uint32_t event_id = get_u32(request.data() + 12);
  Answer answer = Answer::Success;
  {
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(event_id); it != answers_.end()) answer = it->second;
  }
  bool keep = false;
  switch (answer) {
    case Answer::Success: {
      auto reply = encode_response(0);
      keep = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == 12;
      break;
    }
    case Answer::NoSuchEvent: {
      auto reply = encode_response(16);
      [[maybe_unused]] auto n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      break;
    }
    case Answer::NoMoreConnections: {
      auto reply = encode_response(17);
      [[maybe_unused]] auto n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      break;
    }
    case Answer::ShortReply: {
      auto reply = encode_response(0);
      // Six bytes stop halfway through the second field: the four zero bytes, then two of the
      // message type.
      [[maybe_unused]] auto n = ::send(fd, reply.data(), 6, MSG_NOSIGNAL);
      break;
    }
    case Answer::CloseWithoutReply:
      break;
  }
  // The request and its connection are recorded under one lock, so a waiter woken by the request
  // also finds the connection in open_. This follows the reply, so a peer can have its answer
  // before the record exists.
  std::lock_guard lock(mu_);
  requests_.push_back(request);
  if (keep) {
    open_.emplace(event_id, fd);
  } else {
    ::close(fd);
  }
  changed_.notify_all();
}

}  // namespace karvel::tools
