/*
 * Gives the LED tests real files to work on and ways to watch them. FakeLedDir builds a temporary
 * folder of symbolic links to device directories. AccessRecorder sets inotify watches on those
 * directories; the kernel queues the close events, and take() or wait_for() turns them into text
 * through drain(). It holds no lock, so one recorder belongs to one thread at a time. LogCapture
 * points the process-wide log subscriber at a temporary file and reads it back, so only one can be
 * in use at once.
 */
#include "led_controller/led_test_support.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "log/log.hpp"
#include "log/test_capture.hpp"

namespace karvel_bridge::led_controller::testing {
namespace fs = std::filesystem;

namespace {

std::filesystem::path make_temp_dir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string of its own.
  std::string templ = (fs::temp_directory_path() / "karvel-led-XXXXXX").native();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return templ;
}

// Replaces the whole content. A file that cannot be opened leaves the stream in its fail state, so
// the check after the write reports that case too.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.native());
}

}  // namespace

// root_ is computed from base_, so base_ has to stay the first of the two members. The device
// directories lie beside "leds", which leaves only links in the folder itself.
FakeLedDir::FakeLedDir() : base_(make_temp_dir()), root_(base_ / "leds") {
  fs::create_directory(root_);
  fs::create_directory(base_ / "devices");
}

FakeLedDir::~FakeLedDir() {
  std::error_code ec;
  // The overload with an error code keeps the destructor from throwing. Links are removed as links
  // and not followed.
  fs::remove_all(base_, ec);
}

void FakeLedDir::add_led(const std::string& name, const std::string& brightness,
                         const std::string& trigger) {
  const fs::path device = base_ / "devices" / name;
  fs::create_directory(device);
  write_file(device / "brightness", brightness);
  write_file(device / "trigger", trigger);
  // Adding the same name twice throws here, because the link already exists.
  fs::create_directory_symlink(device, root_ / name);
}

std::string FakeLedDir::read(const std::string& name, const std::string& file) const {
  std::ifstream in(root_ / name / file, std::ios::binary);
  if (!in) return "<absent>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void FakeLedDir::write(const std::string& name, const std::string& file,
                       const std::string& content) const {
  write_file(root_ / name / file, content);
}

std::vector<std::string> FakeLedDir::files(const std::string& name) const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / name)) {
    names.push_back(entry.path().filename().native());
  }
  // A directory iterator promises no order, so the names are sorted to make them comparable.
  std::sort(names.begin(), names.end());
  return names;
}

AccessRecorder::AccessRecorder(const std::filesystem::path& root,
                               const std::vector<std::string>& led_names)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  for (const std::string& name : led_names) {
    // inotify follows the symbolic link, so the watch sits on the device directory that holds the
    // files. Only close events are requested, so an access counts once it is complete.
    const int wd =
        ::inotify_add_watch(fd_, (root / name).c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    if (wd < 0) throw std::system_error(errno, std::generic_category(), "inotify_add_watch");
    watches_.emplace_back(wd, name);
  }
}

AccessRecorder::~AccessRecorder() { ::close(fd_); }

// Waits up to `timeout_ms` for a first event, then empties the queue without waiting again. It may
// come back with fewer events than a caller wants, which is why wait_for() loops.
void AccessRecorder::drain(int timeout_ms) {
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, timeout_ms) <= 0) return;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    // The descriptor is non-blocking, so an empty queue gives -1 and ends the loop instead of
    // hanging.
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
      // An event is a fixed header followed by `len` bytes of padded name. The offset moves on
      // before the `continue` lines below, which would otherwise loop on the same event for ever.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->len == 0) continue;  // an event of the directory itself
      const auto it = std::find_if(watches_.begin(), watches_.end(),
                                   [&](const auto& w) { return w.first == ev->wd; });
      if (it == watches_.end()) continue;
      // The kernel reports IN_CLOSE_WRITE for a file that was open for writing, even if no byte
      // was written.
      const char* kind = (ev->mask & IN_CLOSE_WRITE) ? "W " : "R ";
      seen_.push_back(kind + it->second + "/" + ev->name);
    }
  }
}

std::vector<std::string> AccessRecorder::take() {
  drain(0);
  return std::exchange(seen_, {});
}

bool AccessRecorder::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen_.size() < count) {
    // The rest of the time is worked out anew each round, because drain() can return early. Less
    // than one millisecond left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    drain(static_cast<int>(left.count()));
  }
  return true;
}

LogCapture::LogCapture(int max_level) {
  char templ[] = "/tmp/karvel-led-log-XXXXXX";
  // The name is unlinked at once; the open descriptor keeps the file usable, and the file vanishes
  // when it is closed.
  fd_ = ::mkstemp(templ);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
  ::unlink(templ);
  karvel::log::test_hooks::reset_subscriber();
  karvel::log::SubscriberConfig config;
  config.max_level = static_cast<karvel::log::Level>(max_level);
  config.ansi = false;
  config.fd = fd_;
  if (!karvel::log::install_global_subscriber(config)) {
    throw std::runtime_error("cannot install the log subscriber");
  }
}

LogCapture::~LogCapture() {
  // The subscriber goes first, so that no log line is sent to a descriptor that is already closed.
  karvel::log::test_hooks::reset_subscriber();
  ::close(fd_);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> lines;
  std::istringstream in(karvel::log::test_support::read_all(fd_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace karvel_bridge::led_controller::testing
