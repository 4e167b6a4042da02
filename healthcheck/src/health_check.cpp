#include "health_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "diagnostics.hpp"
#include "io/write_all.hpp"
#include "storage.hpp"

namespace karvel_healthcheck {

using karvel::platform::Error;
using karvel::platform::Result;

namespace {

// The stored text, read without blocking on what is not a regular file (a
// FIFO would wait for a writer for ever) and only up to the largest size the
// result file is taken to have: anything else is unreadable.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::from_errno(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::from_errno(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A directory gives the error that reading it would.
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    return Error("not a regular file");
  }
  std::string content;
  char buf[4096];
  while (content.size() <= kMaxStorageFileSize) {
    // One byte beyond the limit tells a file that is too large.
    const std::size_t want = std::min(sizeof buf, kMaxStorageFileSize + 1 - content.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::from_errno(err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (content.size() > kMaxStorageFileSize) {
    return Error("file is larger than " + std::to_string(kMaxStorageFileSize) + " bytes");
  }
  return content;
}

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one directory with mode 0755, whatever the umask: created closed
// (0700) and then opened up, so that it never stands wider.
bool make_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return false;
  if (::chmod(dir.c_str(), kStorageDirMode) != 0) {
    const int err = errno;
    ::rmdir(dir.c_str());
    errno = err;
    return false;
  }
  return true;
}

// Creates `dir` and every missing parent (mode 0755). A directory that exists
// already, or that a concurrent run creates, is fine and keeps its mode.
Result<void> create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (make_directory(dir)) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_existing_directory(dir)) return {};
    return Error::from_errno(err);
  }
  std::filesystem::path parent = dir.parent_path();
  if (parent == dir) return Error("failed to create whole tree");
  if (auto made = create_dir_all(parent); !made) return made;
  if (make_directory(dir)) return {};
  err = errno;
  if (is_existing_directory(dir)) return {};
  return Error::from_errno(err);
}

// Replaces `path` with `content` so that readers, a crash or a power loss see
// either the old file or the whole new one, never an empty or partial file:
// the text goes to a new temporary file beside it, under a name nobody can
// guess and created exclusively (so nothing planted there is written
// through), reaches stable storage with mode 0644, and is then renamed over
// `path`, which replaces whatever entry stood there without writing to it.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content) {
  std::string temp = path;
  temp.replace(temp.size() - path.filename().native().size(), std::string::npos,
               "." + path.filename().string() + ".XXXXXX");

  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  auto fail = [&](Error error) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return error;
  };
  if (::fchmod(fd, kStorageFileMode) != 0) return fail(Error::from_errno(errno));
  if (auto written = write_result(karvel::io::write_all(fd, content)); !written) return fail(written.error());
  if (::fsync(fd) != 0) return fail(Error::from_errno(errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(Error::from_errno(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace

TimeSpan monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

void sleep_for(TimeSpan span) {
  // time_t cannot hold every 64-bit count of seconds: sleep in slices.
  constexpr std::uint64_t kMaxSlice = static_cast<std::uint64_t>(LONG_MAX);
  while (!span.is_zero()) {
    std::uint64_t secs = span.secs < kMaxSlice ? span.secs : kMaxSlice;
    timespec want{static_cast<time_t>(secs), static_cast<long>(secs == span.secs ? span.nanos : 0)};
    span = span.saturating_sub({secs, static_cast<std::uint32_t>(want.tv_nsec)});
    timespec left{};
    while (::nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
  }
}

HealthCheck::HealthCheck(std::filesystem::path storage_dir, std::shared_ptr<const RuntimeProbe> probe,
                         TimeSpan duration, TimeSpan period)
    : storage_dir_(std::move(storage_dir)),
      probe_(std::move(probe)),
      duration_(duration),
      period_(period),
      hooks_{[p = probe_.get()] { return p->is_runtime_running(); }, monotonic_now, sleep_for} {}

HealthCheck::HealthCheck(std::filesystem::path storage_dir, HealthCheckHooks hooks, TimeSpan duration,
                         TimeSpan period)
    : storage_dir_(std::move(storage_dir)), duration_(duration), period_(period), hooks_(std::move(hooks)) {}

std::int32_t HealthCheck::run() {
  const std::filesystem::path file = storage_dir_ / STORAGE_FILE_NAME;

  // No readable metadata (usually: no file yet): probe once and store it.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return update_storage(hooks_.probe());

  auto content = read_whole_file(file);
  Result<HealthCheckStorage> stored =
      content ? parse_storage(*content) : Result<HealthCheckStorage>(std::move(content).error());
  if (!stored) {
    print_error_line("Failed to read healthcheck storage: " + stored.error().message());
    return 1;
  }
  const bool stored_result = stored->check_result;

  const TimeSpan start = hooks_.now();
  bool current = hooks_.probe();
  while (current == stored_result) {
    const TimeSpan elapsed = hooks_.now().saturating_sub(start);
    const TimeSpan remaining = duration_.saturating_sub(elapsed);
    if (remaining.is_zero()) break;
    if (remaining > period_) {
      hooks_.sleep(period_);
      current = hooks_.probe();
      continue;
    }
    // At most a period is left: wait it out and store the last probe as it is.
    hooks_.sleep(remaining);
    current = hooks_.probe();
    break;
  }
  return update_storage(current);
}

std::int32_t HealthCheck::update_storage(bool result) {
  const std::string json = storage_to_json({std::string(STORAGE_VERSION), result});
  Result<void> stored = create_dir_all(storage_dir_);
  if (stored) stored = replace_file(storage_dir_ / STORAGE_FILE_NAME, json);
  if (!stored) {
    print_error_line("Failed to update healthcheck storage: " + stored.error().message());
    return 1;
  }
  return result ? 0 : 1;
}

}  // namespace karvel_healthcheck
