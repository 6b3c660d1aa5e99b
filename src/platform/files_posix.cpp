// POSIX: private modes given at creation, fsync before and after the replacing rename.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/files.h"

namespace orvane {
namespace {

constexpr mode_t PRIVATE_FILE = 0600;
constexpr mode_t PRIVATE_DIR = 0700;

Error os_error(const std::filesystem::path& path, int code) {
  return fail(path_to_utf8(path) + ": " + std::strerror(code));
}

// An open descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }
  // Closes now; the error of close itself (a late write error on some file systems), or 0.
  int close() {
    const int fd = _fd;
    _fd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int _fd;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of `bytes`; 0 or the error.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// A file we create must not be readable by others even when it existed before with wider bits
// (a temporary file left by an older version): narrowed before the first byte goes in.
void narrow_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) (void)::fchmod(fd, PRIVATE_FILE);
}

// Makes a rename inside `dir` survive a power cut. A failure only means the rename may be undone,
// which the old file survives, so it is ignored.
void sync_folder(const std::filesystem::path& dir) {
  const int fd = open_retrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Copies one file to `target` through a private temporary name beside it; see copy_missing_files.
void copy_one(const std::filesystem::path& source, const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  Fd in(open_retrying(source.c_str(), O_RDONLY | O_NOFOLLOW));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::filesystem::path tmp = target;
  tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".part";
  Fd out(open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, PRIVATE_FILE));
  if (!out.valid()) return;
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))) != 0) {
      ok = false;
      break;
    }
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && ::futimens(out.get(), times) == 0;
  ok = out.close() == 0 && ok;
  // link() never replaces an existing entry, so a file that appeared meanwhile stays as it is.
  // File systems without hard links get the rename, after one more look.
  if (ok && ::link(tmp.c_str(), target.c_str()) != 0 && errno != EEXIST && !exists_no_follow(target))
    (void)::rename(tmp.c_str(), target.c_str());
  (void)::unlink(tmp.c_str());
}

// Creates `dir` and its missing parents, each 0700; existing ones are left as they are.
Status create_missing_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status() : Status(os_error(dir, ENOTDIR));
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (Status made = create_missing_dirs(parent); !made) return made;
  if (::mkdir(dir.c_str(), PRIVATE_DIR) != 0 && errno != EEXIST) return os_error(dir, errno);
  return {};
}

}  // namespace

std::filesystem::path config_base_dir() {
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) return path_from_utf8(appdata);
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return path_from_utf8(xdg);
  const char* home = std::getenv("HOME");
  return path_from_utf8(home && *home ? home : "/") / ".config";
}

Status make_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return os_error(dir, ENOTDIR);
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::chmod(dir.c_str(), PRIVATE_DIR);
    return {};
  }
  return create_missing_dirs(dir);
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& file) {
  Fd fd(open_retrying(file.c_str(), O_RDONLY));
  if (!fd.valid()) {
    const int code = errno;
    // Nothing there at all is a missing file; a link that leads nowhere is a file we cannot read
    // (its target may be on a drive that is not mounted).
    if (code == ENOENT && !exists_no_follow(file)) return std::optional<std::string>();
    return os_error(file, code);
  }
  std::string bytes;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(file, errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& file, size_t max_bytes) {
  // Non-blocking open: a FIFO under the name would otherwise wait for a writer.
  Fd fd(open_retrying(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    const int code = errno;
    if (code == ENOENT && !exists_no_follow(file)) return std::optional<std::string>();
    return os_error(file, code);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(file, errno);
  if (!S_ISREG(st.st_mode)) return fail(path_to_utf8(file) + ": not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return fail(path_to_utf8(file) + ": too large");
  std::string bytes;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(file, errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Grown since the check: never more than the cap.
    if (bytes.size() > max_bytes) return fail(path_to_utf8(file) + ": too large");
  }
  return std::optional<std::string>(std::move(bytes));
}

FileLock::FileLock(const std::filesystem::path& file, int timeout_ms) {
  const int fd = open_retrying(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, PRIVATE_FILE);
  if (fd < 0) return;
  _handle = fd;
  for (int waited = 0;; waited += 20) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      _locked = true;
      return;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= timeout_ms) return;
    ::usleep(20 * 1000);
  }
}

FileLock::~FileLock() {
  if (_handle >= 0) ::close(static_cast<int>(_handle));  // releases the lock
}

Status replace_file(const std::filesystem::path& target, std::string_view bytes, const std::filesystem::path& tmp_in,
                    bool sync) {
  std::filesystem::path tmp = tmp_in;
  if (tmp.empty()) tmp = std::filesystem::path(target) += ".tmp";
  Fd fd(open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, PRIVATE_FILE));
  if (!fd.valid()) return os_error(tmp, errno);
  narrow_open_file(fd.get());
  int code = write_all(fd.get(), bytes);
  if (code == 0 && sync && ::fsync(fd.get()) != 0) code = errno;
  const int closed = fd.close();
  if (code == 0) code = closed;
  if (code != 0) {
    (void)::unlink(tmp.c_str());
    return os_error(tmp, code);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    code = errno;
    (void)::unlink(tmp.c_str());
    return os_error(target, code);
  }
  if (sync) sync_folder(target.parent_path());
  return {};
}

Status append_file(const std::filesystem::path& file, std::string_view bytes) {
  Fd fd(open_retrying(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, PRIVATE_FILE));
  if (!fd.valid()) return os_error(file, errno);
  int code = write_all(fd.get(), bytes);
  const int closed = fd.close();
  if (code == 0) code = closed;
  if (code != 0) return os_error(file, code);
  return {};
}

void copy_missing_files(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const std::filesystem::path target = to / it->path().filename();
    if (exists_no_follow(target)) continue;
    copy_one(it->path(), target);
  }
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace orvane
