/*
 * Starts an update script through /bin/sh, detached and in its own folder, and supplies the folder
 * checks and file handling around it on Linux. PrivateFile objects come from create, create_new or
 * open_read, which put a descriptor in _handle; write, read and close then work on it until close
 * sets it to -1. Failures come back as values whose text names the path, mostly with the errno
 * text.
 */
#include "platform/script_launch.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

namespace orvane {

namespace {

Error os_error(const std::filesystem::path& path, int code) {
  return fail(path_to_utf8(path) + ": " + std::strerror(code));
}

// Retries when a signal interrupts the open. O_CLOEXEC keeps the descriptor out of programs this
// process executes, the shell included.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

Result<PrivateFile> no_file(const std::filesystem::path& path, int code) { return os_error(path, code); }

}  // namespace

const char* host_platform() { return "linux"; }

unsigned ansi_code_page() { return 936; }

// The effective user id keeps users apart in a shared parent folder: id 1000 gives
// "ov_update-1000". ensure_private_dir compares the owner with the same id.
std::string update_folder_name() { return "ov_update-" + std::to_string(::geteuid()); }

std::optional<std::string> to_ansi_code_page(std::string_view text) {
  iconv_t cd = iconv_open("CP936", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(text);
  // CP936 needs at most two bytes for a character and UTF-8 at least one, so twice the input is
  // enough. A three-byte character gets 22 bytes of room and uses 2, leaving dst_left at 20.
  std::vector<char> out(in.size() * 2 + 16);
  char* src = in.data();
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  const std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  // Any character without a form in the code page (EILSEQ) or a cut-off sequence (EINVAL) refuses.
  if (rc == static_cast<std::size_t>(-1) || src_left != 0) return std::nullopt;
  return std::string(out.data(), out.size() - dst_left);
}

bool start_update_script(const std::string& script, std::string* error) {
  const std::filesystem::path path = path_from_utf8(script);
  // "./name": the shell reads the script by a name relative to its own folder.
  if (spawn_detached({"/bin/sh", "./" + path_to_utf8(path.filename())}, path_to_utf8(path.parent_path()))) return true;
  if (error) *error = std::string("无法启动 /bin/sh：") + std::strerror(errno);
  return false;
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  // An existing entry is no failure here, but it must pass every check below. lstat looks at the
  // entry itself, so a link is seen as a link.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error(dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_error(dir, errno);
  if (S_ISLNK(st.st_mode)) return fail(path_to_utf8(dir) + "：是链接，不是文件夹");
  if (!S_ISDIR(st.st_mode)) return fail(path_to_utf8(dir) + "：不是文件夹");
  if (st.st_uid != ::geteuid()) return fail(path_to_utf8(dir) + "：不属于当前用户");
  // Any group or other bit refuses: 0755 & 077 leaves 055, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return fail(path_to_utf8(dir) + "：其他用户可以访问");
  return {};
}

Result<PrivateFile> PrivateFile::create(const std::filesystem::path& file) {
  // unlink removes a link itself, never its target.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return no_file(file, errno);
  return create_new(file);
}

Result<PrivateFile> PrivateFile::create_new(const std::filesystem::path& file) {
  // O_EXCL fails on any existing entry, a link that leads nowhere included.
  const int fd = open_retrying(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return no_file(file, errno);
  return PrivateFile(fd, file);
}

Result<PrivateFile> PrivateFile::open_read(const std::filesystem::path& file) {
  // Non-blocking: a FIFO under the name must not wait for a writer before it is refused.
  const int fd = open_retrying(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno == ELOOP) return fail(path_to_utf8(file) + "：是链接，已拒绝");
  if (fd < 0) return no_file(file, errno);
  PrivateFile out(fd, file);
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks hold for the very file that will be read
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return no_file(file, errno);
  if (!S_ISREG(st.st_mode)) return fail(path_to_utf8(file) + "：不是普通文件");
  if (st.st_uid != ::geteuid()) return fail(path_to_utf8(file) + "：不属于当前用户");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return out;
}

// A single call may take only part of the bytes: with 4 of 10 written, the loop goes on with the
// other 6. After an error, the earlier part stays in the file.
Status PrivateFile::write(std::string_view bytes) {
  if (_handle < 0) return os_error(_path, EBADF);
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(_handle), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(_path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// May give fewer than n bytes; 0 for a non-zero n means end of file.
Result<std::size_t> PrivateFile::read(char* buf, std::size_t n) {
  if (_handle < 0) return os_error(_path, EBADF);
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(_handle), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return os_error(_path, errno);
  }
}

Status PrivateFile::close() {
  if (_handle < 0) return {};
  const int fd = static_cast<int>(_handle);
  // Cleared before closing, so a second call does nothing and cannot close a reused descriptor
  // number. Linux frees the descriptor even on EINTR, hence no retry.
  _handle = -1;
  if (::close(fd) != 0 && errno != EINTR) return os_error(_path, errno);
  return {};
}

}  // namespace orvane
