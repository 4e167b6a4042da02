/*
 * Watches directories through Linux inotify and passes what happens in them to a callback on a
 * thread of its own. Notifier::create opens an inotify descriptor and an eventfd and starts the
 * thread, which waits on both in run(), splits each read into records in dispatch() and hands
 * results over in deliver(). The map from watch descriptor to directory is shared between watch()
 * and that thread under a mutex, and an atomic flag together with the eventfd ends the thread. The
 * debug_form functions render events and errors as text.
 */
#include "notify/notify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "log/log.hpp"
#include "utf8/debug_quote.hpp"

namespace karvel::platform::notify {

namespace {

// The switch has no default, so the return after it serves only a value outside the enumerators
// listed.
std::string_view sub_kind_text(SubKind sub) {
  switch (sub) {
    case SubKind::Any: return "Any";
    case SubKind::File: return "File";
    case SubKind::Folder: return "Folder";
    case SubKind::OpenAny: return "Open(Any)";
    case SubKind::CloseWrite: return "Close(Write)";
    case SubKind::DataAny: return "Data(Any)";
    case SubKind::MetadataAny: return "Metadata(Any)";
    case SubKind::NameFrom: return "Name(From)";
    case SubKind::NameTo: return "Name(To)";
    case SubKind::NameAny: return "Name(Any)";
  }
  return "Any";
}

std::string_view kind_text(EventKind kind) {
  switch (kind) {
    case EventKind::Any: return "Any";
    case EventKind::Access: return "Access";
    case EventKind::Create: return "Create";
    case EventKind::Modify: return "Modify";
    case EventKind::Remove: return "Remove";
    case EventKind::Other: return "Other";
  }
  return "Any";
}

// The kind of one inotify record, or nullopt for a record that is not
// reported (IN_IGNORED and anything outside the watch mask).
struct Mapped {
  EventKind kind;
  SubKind sub_kind;
  bool self;  // about the watched directory itself
};

// Tests the bits in a fixed order and the first match decides. IN_ISDIR only qualifies another
// bit: IN_CREATE with IN_ISDIR gives Create with Folder, and IN_CREATE alone gives Create with
// File.
std::optional<Mapped> map_mask(std::uint32_t mask) {
  const SubKind file_or_folder = (mask & IN_ISDIR) ? SubKind::Folder : SubKind::File;
  // The kernel's queue was full and records were lost. This belongs to no single watch, so it
  // becomes Other, for which dispatch() looks up no directory.
  if (mask & IN_Q_OVERFLOW) return Mapped{EventKind::Other, SubKind::Any, false};
  if (mask & IN_CREATE) return Mapped{EventKind::Create, file_or_folder, false};
  if (mask & IN_DELETE) return Mapped{EventKind::Remove, file_or_folder, false};
  if (mask & IN_DELETE_SELF) return Mapped{EventKind::Remove, SubKind::Any, true};
  if (mask & IN_MOVED_FROM) return Mapped{EventKind::Modify, SubKind::NameFrom, false};
  if (mask & IN_MOVED_TO) return Mapped{EventKind::Modify, SubKind::NameTo, false};
  if (mask & IN_MOVE_SELF) return Mapped{EventKind::Modify, SubKind::NameAny, true};
  if (mask & IN_MODIFY) return Mapped{EventKind::Modify, SubKind::DataAny, false};
  if (mask & IN_ATTRIB) return Mapped{EventKind::Modify, SubKind::MetadataAny, false};
  if (mask & IN_OPEN) return Mapped{EventKind::Access, SubKind::OpenAny, false};
  if (mask & IN_CLOSE_WRITE) return Mapped{EventKind::Access, SubKind::CloseWrite, false};
  return std::nullopt;
}

}  // namespace

// Other is written without its sub-kind, while the remaining kinds nest it: Modify with NameFrom
// gives Modify(Name(From)).
std::string debug_form(EventKind kind, SubKind sub_kind) {
  if (kind == EventKind::Other) return "Other";
  return fmt::format("{}({})", kind_text(kind), sub_kind_text(sub_kind));
}

std::string debug_form(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += karvel::utf8::debug_quote(paths[i].native());
  }
  out += ']';
  return out;
}

std::string debug_form(const Event& event) {
  // Doubled braces are fmt's escape for single ones. A result looks like: Event { kind:
  // Create(File), paths: ["/d/a"], cookie: None }.
  return fmt::format("Event {{ kind: {}, paths: {}, cookie: {} }}",
                     debug_form(event.kind, event.sub_kind), debug_form(event.paths),
                     event.cookie ? fmt::format("Some({})", *event.cookie) : "None");
}

std::string debug_form(const WatchError& error) {
  std::string kind;
  switch (error.kind) {
    // A generic message is quoted and escaped, whereas the I/O text below is inserted as it is.
    case WatchError::Kind::Generic: kind = "Generic(" + karvel::utf8::debug_quote(error.message) + ")"; break;
    case WatchError::Kind::Io: kind = "Io(" + error.message + ")"; break;
    case WatchError::Kind::WatchNotFound: kind = "WatchNotFound"; break;
  }
  return fmt::format("Error {{ kind: {}, paths: {} }}", kind, debug_form(error.paths));
}

// WatchNotFound ignores the message and uses a fixed text. With the path /x the result is: Watch
// path not found about ["/x"]. An empty path list adds nothing.
Error WatchError::to_error() const {
  std::string text = kind == Kind::WatchNotFound ? "Watch path not found" : message;
  if (!paths.empty()) text += " about " + debug_form(paths);
  return Error(std::move(text));
}

Result<std::unique_ptr<Notifier>> Notifier::create(Callback callback) {
  const int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return Error::from_errno(errno);
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(inotify_fd);
    return Error::from_errno(err);
  }
  // From here on the notifier owns both descriptors, so later failures need no explicit close.
  std::unique_ptr<Notifier> notifier(new Notifier(inotify_fd, wake_fd, std::move(callback)));
  try {
    // The thread keeps a raw pointer. It stays valid because moving the unique_ptr does not move
    // the object, and the destructor joins the thread before the object goes away.
    notifier->thread_ = std::thread([n = notifier.get()] { n->run(); });
  } catch (const std::system_error& e) {
    return Error::from_error_code(e.code());  // the destructor closes both descriptors
  }
  return notifier;
}

Notifier::Notifier(int inotify_fd, int wake_fd, Callback callback)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), callback_(std::move(callback)) {}

Notifier::~Notifier() {
  // Order matters: stop() wakes the thread, the join waits for it, and only then are the
  // descriptors closed, so the thread cannot poll a number that has been reused. This must run on
  // another thread, since a thread cannot join itself.
  stop();
  if (thread_.joinable()) thread_.join();
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

void Notifier::stop() {
  // Only the first call writes to the eventfd. The flag is set before that write, so the woken
  // thread already sees it. After a callback has thrown, the flag is set as well and the loop in
  // run() ends without a wake-up.
  if (stopping_.exchange(true)) return;
  const std::uint64_t one = 1;
  // The eventfd counter cannot overflow from one write; a failure leaves
  // nothing to do but the flag, which the thread also checks.
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

Result<void> Notifier::watch(const std::filesystem::path& directory) {
  std::error_code ec;
  // Event paths are built from the stored directory, so making it absolute keeps them correct if
  // the working directory changes later. If that fails, the path is used as given.
  std::filesystem::path absolute = std::filesystem::absolute(directory, ec);
  if (ec) absolute = directory;
  // Held from before the watch is added until its path is stored. Otherwise the thread could read
  // a record for the new descriptor and not find it in the map.
  std::lock_guard lock(watches_mu_);
  const int wd = inotify_add_watch(inotify_fd_, absolute.c_str(), kWatchMask);
  if (wd < 0) {
    WatchError error{WatchError::Kind::Io, os_error_text(errno), {absolute}};
    return error.to_error();
  }
  // inotify returns the same descriptor for a directory that is already watched, so a repeated
  // call replaces the path instead of adding an entry.
  watches_[wd] = absolute;
  return {};
}

void Notifier::run() {
  // Large enough for many records with names of the maximum length.
  alignas(inotify_event) char buffer[64 * 1024];
  // Slot 0 is inotify and slot 1 the wake-up eventfd. poll has no timeout, so a quiet notifier
  // sleeps until one of them is ready.
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stopping_.load()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      deliver(WatchError{WatchError::Kind::Io, os_error_text(errno), {}});
      return;
    }
    // Stopping takes priority over pending input: records still queued in inotify are not read.
    if (fds[1].revents != 0 || stopping_.load()) return;
    if (fds[0].revents == 0) continue;
    const long n = ::read(inotify_fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      deliver(WatchError{WatchError::Kind::Io, os_error_text(errno), {}});
      return;
    }
    dispatch(buffer, n);
  }
}

void Notifier::dispatch(const char* buffer, long length) {
  // Records vary in length: a header, then len bytes of padded name. With a 16-byte header and the
  // name "a" padded to 16, the next record starts 32 bytes on.
  for (long offset = 0; offset + static_cast<long>(sizeof(inotify_event)) <= length;) {
    inotify_event record;
    std::memcpy(&record, buffer + offset, sizeof record);
    const char* name = buffer + offset + sizeof(inotify_event);
    // Advanced before any of the checks below, so each continue already points at the next record.
    // The name pointer was taken from the old offset.
    offset += static_cast<long>(sizeof(inotify_event) + record.len);

    // The kernel sends this once a watch is gone, for example after its directory was deleted. The
    // entry is dropped only now, so an earlier IN_DELETE_SELF still finds its path.
    if (record.mask & IN_IGNORED) {
      std::lock_guard lock(watches_mu_);
      watches_.erase(record.wd);
      continue;
    }
    const std::optional<Mapped> mapped = map_mask(record.mask);
    if (!mapped) continue;

    Event event{mapped->kind, mapped->sub_kind, {}, std::nullopt};
    // inotify uses a nonzero cookie to tie the two halves of a rename together; 0 means there is
    // none and leaves the field empty.
    if (record.cookie != 0) event.cookie = record.cookie;
    if (mapped->kind != EventKind::Other) {
      std::filesystem::path directory;
      {
        std::lock_guard lock(watches_mu_);
        auto it = watches_.find(record.wd);
        if (it == watches_.end()) {
          deliver(WatchError{WatchError::Kind::WatchNotFound, {}, {}});
          continue;
        }
        // Copied, so the path stays usable after the lock is released and the entry changes.
        directory = it->second;
      }
      // The name is NUL-padded to the record's length; empty for the
      // directory itself.
      const std::string entry(name, ::strnlen(name, record.len));
      // For a watch on /d, a record named "a" gives /d/a, and one about the directory itself gives
      // /d.
      event.paths.push_back(mapped->self || entry.empty() ? directory : directory / entry);
    }
    deliver(std::move(event));
  }
}

// No exception may leave the thread function, as that would terminate the process. One thrown by
// the callback is therefore caught and ends the notifier: the flag makes run() return, and the
// check at the top discards the records left in the buffer.
void Notifier::deliver(WatchResult result) {
  if (stopping_.load()) return;
  try {
    callback_(std::move(result));
  } catch (const std::exception& e) {
    // Stays quiet if a stop was requested while the callback ran, since the thread is ending
    // anyway.
    if (!stopping_.load()) std::fprintf(stderr, "notifier thread stopped by its callback: %s\n", e.what());
    stopping_.store(true);
  } catch (...) {
    if (!stopping_.load()) std::fprintf(stderr, "notifier thread stopped by its callback\n");
    stopping_.store(true);
  }
}

}  // namespace karvel::platform::notify
