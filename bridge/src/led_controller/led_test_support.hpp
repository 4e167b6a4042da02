// Test fixtures for the run LED: a temporary LED class folder, a recorder of
// the file accesses made in it, and a capture of the log lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace karvel_bridge::led_controller::testing {

// A temporary folder laid out like the LED class directory; removed with the
// object.
class FakeLedDir {
 public:
  FakeLedDir();
  ~FakeLedDir();
  FakeLedDir(const FakeLedDir&) = delete;
  FakeLedDir& operator=(const FakeLedDir&) = delete;

  // The folder, without trailing slash.
  const std::filesystem::path& root() const { return root_; }
  // The folder's text with its trailing slash, as the bridge is given it.
  std::string class_dir() const { return root_.native() + "/"; }

  // An LED class device `name` (e.g. "red:status-4") as the kernel shows it:
  // a symbolic link in the folder to a device directory elsewhere, holding
  // `brightness` and `trigger`.
  void add_led(const std::string& name, const std::string& brightness = "0\n",
               const std::string& trigger = "[none] timer heartbeat\n");
  // The content of `file` of LED `name`, or "<absent>".
  std::string read(const std::string& name, const std::string& file) const;
  void write(const std::string& name, const std::string& file, const std::string& content) const;
  // The names of the files in LED `name`'s directory, sorted.
  std::vector<std::string> files(const std::string& name) const;

 private:
  std::filesystem::path base_;  // holds root_ and the device directories
  std::filesystem::path root_;
};

// Records every completed access to a file in the given LED directories, in
// order, from the close events of inotify: "W red:status-4/trigger" for a
// write, "R green:status-4/brightness" for a read-only open. Accesses of one
// awaited operation come one after another, so their order is exact.
class AccessRecorder {
 public:
  AccessRecorder(const FakeLedDir& dir, const std::vector<std::string>& led_names)
      : AccessRecorder(dir.root(), led_names) {}
  // The LED directories `led_names` in the LED class directory `root`.
  AccessRecorder(const std::filesystem::path& root, const std::vector<std::string>& led_names);
  ~AccessRecorder();
  AccessRecorder(const AccessRecorder&) = delete;
  AccessRecorder& operator=(const AccessRecorder&) = delete;

  // Every access recorded since the last take() (or the start).
  std::vector<std::string> take();
  // Waits until at least `count` accesses have been recorded since the last
  // take(), or `timeout` has passed; returns whether they were.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout);

 private:
  void drain(int timeout_ms);

  int fd_ = -1;
  std::vector<std::pair<int, std::string>> watches_;
  std::vector<std::string> seen_;
};

// Installs the global log subscriber at `level` without colours, writing to a
// temporary file; removes it again with the object.
class LogCapture {
 public:
  explicit LogCapture(int max_level = 3 /* Info */);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines written so far, without line ends.
  std::vector<std::string> lines() const;

 private:
  int fd_ = -1;
};

}  // namespace karvel_bridge::led_controller::testing
