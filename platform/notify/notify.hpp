// Directory-change notifier on Linux inotify.
//
// Watches directories, not recursively, and hands every watch result to a
// callback on a thread of its own, one at a time and in the kernel's order:
// either an Event (a kind and the affected absolute paths) or a WatchError.
//
//   auto notifier = Notifier::create([](WatchResult result) { ... });
//   notifier.value()->watch("/run/codesysextension");
//
// What is watched (inotify mask 0xFEE) and how it is reported:
//   entry created (IN_CREATE)                       Create(File) / Create(Folder)
//   entry deleted (IN_DELETE)                       Remove(File) / Remove(Folder)
//   the directory itself deleted (IN_DELETE_SELF)   Remove(Any), the directory's path
//   entry moved away / in (IN_MOVED_FROM / _TO)     Modify(Name(From)) / Modify(Name(To))
//   the directory itself moved (IN_MOVE_SELF)       Modify(Name(Any)), the directory's path
//   entry written (IN_MODIFY)                       Modify(Data(Any))
//   attributes changed (IN_ATTRIB)                  Modify(Metadata(Any))
//   entry opened (IN_OPEN)                          Access(Open(Any))
//   closed after writing (IN_CLOSE_WRITE)           Access(Close(Write))
//   the kernel's event queue overflowed             Other
// Reads of entries and closes without writing are not watched.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "error/error.hpp"

namespace karvel::platform::notify {

// The inotify events a directory watch asks for.
inline constexpr std::uint32_t kWatchMask = 0xFEE;

enum class EventKind { Any, Access, Create, Modify, Remove, Other };

// The finer kind under an EventKind.
enum class SubKind {
  Any,             // nothing finer known
  File,            // Create, Remove
  Folder,          // Create, Remove
  OpenAny,         // Access
  CloseWrite,      // Access
  DataAny,         // Modify
  MetadataAny,     // Modify
  NameFrom,        // Modify
  NameTo,          // Modify
  NameAny,         // Modify
};

struct Event {
  EventKind kind = EventKind::Any;
  SubKind sub_kind = SubKind::Any;
  std::vector<std::filesystem::path> paths;
  // Ties the two halves of a rename together.
  std::optional<std::uint32_t> cookie;

  friend bool operator==(const Event&, const Event&) = default;
};

struct WatchError {
  enum class Kind { Generic, Io, WatchNotFound };
  Kind kind = Kind::Generic;
  std::string message;  // for Io: the operating system's text of the error
  std::vector<std::filesystem::path> paths;

  // The error value: "No such file or directory (os error 2) about [\"/dir\"]".
  Error to_error() const;
};

using WatchResult = std::variant<Event, WatchError>;
using Callback = std::function<void(WatchResult)>;

// "Create(File)", "Modify(Name(From))", "Other" ...
std::string debug_form(EventKind kind, SubKind sub_kind);
// Event { kind: Create(File), paths: ["/dir/x"], cookie: None }
std::string debug_form(const Event& event);
// Error { kind: Io(No such file or directory (os error 2)), paths: ["/dir"] }
std::string debug_form(const WatchError& error);
// ["/a", "/b"]
std::string debug_form(const std::vector<std::filesystem::path>& paths);

class Notifier {
 public:
  // Opens inotify and starts the notifier's thread. An exception thrown by
  // the callback ends that thread and is written to standard error.
  static Result<std::unique_ptr<Notifier>> create(Callback callback);

  // Stops the thread and waits for it. The callback is not called again
  // once stop() was called, but a call under way runs to its end.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts watching `directory`, not recursively. A relative path is made
  // absolute first. Fails with the system's error about the path.
  Result<void> watch(const std::filesystem::path& directory);

  // Asks the thread to end, without waiting for it.
  void stop();

  // Whether the caller runs on the notifier's thread, inside its callback.
  // The notifier cannot be destroyed there: its destructor waits for that
  // thread to end.
  bool on_own_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  Notifier(int inotify_fd, int wake_fd, Callback callback);
  void run();
  void dispatch(const char* buffer, long length);
  void deliver(WatchResult result);

  const int inotify_fd_;
  const int wake_fd_;
  Callback callback_;
  std::atomic<bool> stopping_{false};
  std::mutex watches_mu_;
  std::map<int, std::filesystem::path> watches_;  // watch descriptor -> directory
  std::thread thread_;
};

}  // namespace karvel::platform::notify
