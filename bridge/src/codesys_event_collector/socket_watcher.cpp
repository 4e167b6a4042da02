#include "codesys_event_collector/socket_watcher.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "utf8/debug_quote.hpp"

namespace karvel_bridge::codesys_event_collector {

namespace notify = karvel::platform::notify;
using karvel::platform::Error;
using karvel::platform::Result;

namespace {

// The path's components without the empty ones that trailing separators
// leave, and without "." after the first.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p) {
    if (part.empty()) continue;
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

// The path without its last component; nullopt for a root or an empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> parts = components(p);
  if (parts.empty() || (parts.size() == 1 && p.has_root_directory())) return std::nullopt;
  std::filesystem::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent;
}

std::filesystem::path parent_or_panic(const std::filesystem::path& socket_path) {
  auto parent = parent_of(socket_path);
  if (!parent) throw std::runtime_error("should get parent folder of socket-path");
  return std::move(*parent);
}

// Whether `path` exists, following symbolic links; an error other than a
// missing entry is returned as such.
Result<bool> socket_exists(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::from_errno(errno);
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

FileWatch::FileWatch(std::unique_ptr<notify::Notifier> notifier, FileEventReceiver receiver)
    : notifier_(std::move(notifier)), receiver_(std::move(receiver)) {}

FileWatch::~FileWatch() {
  if (notifier_) notifier_->stop();
  // A callback that waits on a full channel is released with a failed send,
  // which the stopped notifier does not report.
  receiver_.close();
  if (notifier_ && notifier_->on_own_thread()) {
    // The watching task ended inside the notifier's callback: a wake whose
    // runtime has stopped destroys the woken task where it is woken. That
    // thread cannot wait for itself to end, so another one does, and
    // releases the notifier once the callback has returned.
    std::thread([notifier = std::move(notifier_)]() mutable { notifier.reset(); }).detach();
  }
  notifier_.reset();
}

SocketWatcher::SocketWatcher(EventSender event_sender, std::filesystem::path socket_path)
    : event_sender_(std::move(event_sender)),
      socket_path_(std::move(socket_path)),
      parent_dir_(parent_or_panic(socket_path_)) {}

Result<FileWatch> SocketWatcher::create_watcher() const {
  auto [sender, receiver] = karvel::platform::thread_channel::channel<notify::WatchResult>(1);
  auto notifier = notify::Notifier::create(
      [sender = std::move(sender)](notify::WatchResult result) mutable {
        forward_file_event(sender, std::move(result));
      });
  if (!notifier.ok()) return std::move(notifier).error();
  FileWatch watch(std::move(notifier).value(), std::move(receiver));
  // A notifier whose watch fails is released with `watch` on return.
  if (auto started = watch.notifier().watch(parent_dir_); !started.ok()) {
    return std::move(started).error();
  }
  return watch;
}

void SocketWatcher::forward_file_event(FileEventSender& sender, notify::WatchResult result) {
  if (!sender.blocking_send(std::move(result))) {
    throw std::runtime_error("socket channel should not close");
  }
}

void SocketWatcher::publish(CodesysEvent event) const {
  const CodesysEvent::Kind kind = event.kind();
  if (auto failed = event_sender_.send(std::move(event))) {
    throw std::runtime_error(fmt::format("Failed to send {} event: {}", kind_name(kind), *failed));
  }
}

boost::asio::awaitable<Error> SocketWatcher::watch() const {
  Result<FileWatch> created = create_watcher();
  if (!created.ok()) co_return std::move(created).error();
  FileWatch file_watch = std::move(created).value();

  // Checked after the watch has started, so a change in between is seen
  // twice rather than not at all.
  Result<bool> present = socket_exists(socket_path_);
  if (!present.ok()) co_return std::move(present).error();
  publish(present.value() ? CodesysEvent::runtime_start() : CodesysEvent::runtime_stop());

  for (;;) {
    std::optional<notify::WatchResult> next = co_await file_watch.receiver().recv();
    if (!next) co_return Error("file-event channel closed");
    if (std::optional<Error> ended = handle(*next)) co_return std::move(*ended);
  }
}

std::optional<Error> SocketWatcher::handle(const notify::WatchResult& result) const {
  if (const auto* error = std::get_if<notify::WatchError>(&result)) {
    KLOG_WARN(kSocketWatcherLogTarget, "socket-file watch error: {}", notify::debug_form(*error));
    return std::nullopt;
  }
  const auto& event = std::get<notify::Event>(result);
  auto names = [&](const std::filesystem::path& path) {
    for (const auto& p : event.paths) {
      if (same_path(p, path)) return true;
    }
    return false;
  };
  auto names_socket = [&] { return names(socket_path_); };
  // The directory itself deleted or moved away: the watch goes with it, and
  // a directory made again under the same name would never be seen. The
  // service ends, so that its supervisor starts it again on the new one.
  const bool directory_removed = event.kind == notify::EventKind::Remove && names(parent_dir_);
  const bool directory_moved = event.kind == notify::EventKind::Modify &&
                               event.sub_kind == notify::SubKind::NameAny && names(parent_dir_);
  if (directory_removed || directory_moved) {
    std::string message = fmt::format("watched directory {} was {}", karvel::utf8::debug_quote(parent_dir_.string()),
                                      directory_removed ? "removed" : "moved away");
    KLOG_ERROR(kSocketWatcherLogTarget, "socket watcher stopped: {}", message);
    return Error(std::move(message));
  }
  switch (event.kind) {
    case notify::EventKind::Create:
      if (names_socket()) publish(CodesysEvent::runtime_start());
      break;
    case notify::EventKind::Remove:
      if (names_socket()) publish(CodesysEvent::runtime_stop());
      break;
    default:
      KLOG_TRACE(kSocketWatcherLogTarget, "socket watcher ignored file event: {}", notify::debug_form(event));
  }
  return std::nullopt;
}

boost::asio::awaitable<void> SocketWatcher::run(SocketWatcher self) {
  const Error error = co_await self.watch();
  throw std::runtime_error("SocketWatcher stopped with error: " + error.report());
}

}  // namespace karvel_bridge::codesys_event_collector
