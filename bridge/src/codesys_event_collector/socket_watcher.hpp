// The socket watcher: tells the rest of the bridge whether the runtime
// extension is up, by watching the directory of its events socket.
//
// It publishes RuntimeStart when the socket exists at start or is created,
// and RuntimeStop when it is missing at start or is removed. It never opens
// the socket. A missing directory ends the watch, at start as when the
// directory itself is removed or moved away while watched. The directory notifier runs a thread of its own; its callback
// hands each watch result to the watcher task through the file-event
// channel, which blocks the notifier's thread while two results wait.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "codesys_event_collector/codesys_event_collector.hpp"
#include "error/error.hpp"
#include "notify/notify.hpp"
#include "sync/thread_channel.hpp"

namespace karvel_bridge::codesys_event_collector {

inline constexpr std::string_view kSocketWatcherLogTarget =
    "karvel_bridge::codesys_event_collector::socket_watcher";

using FileEventSender = karvel::platform::thread_channel::Sender<karvel::platform::notify::WatchResult>;
using FileEventReceiver =
    karvel::platform::thread_channel::Receiver<karvel::platform::notify::WatchResult>;

// The running directory watch: the notifier and the receiving end of its
// file-event channel. Released in that order: the notifier is stopped
// before the receiving end goes, so no change meets a closed channel.
class FileWatch {
 public:
  FileWatch(std::unique_ptr<karvel::platform::notify::Notifier> notifier, FileEventReceiver receiver);
  FileWatch(FileWatch&&) noexcept = default;
  FileWatch& operator=(FileWatch&&) = delete;
  ~FileWatch();

  karvel::platform::notify::Notifier& notifier() { return *notifier_; }
  FileEventReceiver& receiver() { return receiver_; }

 private:
  std::unique_ptr<karvel::platform::notify::Notifier> notifier_;
  FileEventReceiver receiver_;
};

// Whether two paths name the same file, compared component by component:
// doubled and trailing separators make no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

class SocketWatcher {
 public:
  // Keeps both and watches the socket path's parent directory. Panics with
  // "should get parent folder of socket-path" when the path has none.
  SocketWatcher(EventSender event_sender, std::filesystem::path socket_path);

  // Starts the notifier and its watch of the parent directory (not
  // recursive). Fails with the notifier's error.
  karvel::platform::Result<FileWatch> create_watcher() const;

  // The notifier's callback: sends the result on the notifier's thread,
  // waiting while the channel is full. Panics with "socket channel should
  // not close" when the watcher task is gone.
  static void forward_file_event(FileEventSender& sender, karvel::platform::notify::WatchResult result);

  // The watcher task. Never returns: it ends with the panic
  // "SocketWatcher stopped with error: " and the report of what ended the
  // watch, or by an abort.
  static boost::asio::awaitable<void> run(SocketWatcher self);

  // Reacts to one watch result: RuntimeStart or RuntimeStop for a creation
  // or removal of the socket path, a WARN line for a watch error, a TRACE
  // line for every other kind of change. The watched directory itself
  // removed or moved away gives an ERROR line and the error that ends the
  // watch. Panics when a publish fails.
  std::optional<karvel::platform::Error> handle(const karvel::platform::notify::WatchResult& result) const;

  const std::filesystem::path& socket_path() const { return socket_path_; }
  const std::filesystem::path& parent_dir() const { return parent_dir_; }

 private:
  // Watches until something ends the watch; returns that error.
  boost::asio::awaitable<karvel::platform::Error> watch() const;
  void publish(CodesysEvent event) const;

  EventSender event_sender_;
  std::filesystem::path socket_path_;
  std::filesystem::path parent_dir_;
};

}  // namespace karvel_bridge::codesys_event_collector
