/*
 * POSIX helpers behind the sealed files: an existence test, a whole-file read, and an atomic
 * replace that writes a temporary file beside the target, syncs it and renames it over the target.
 * Failures come back as an Error whose text is "op path: reason" and whose code carries errno. The
 * Fd guard closes descriptors on every early return.
 */
#include "ext/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::ext {
namespace {

Error SysError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err),
               boost::system::error_code(err, boost::system::system_category()));
}

// Closes the descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Gives the directory for the final fsync: "a/b/c" gives "a/b", "c" gives ".", and "/c" gives "/".
std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool IsExistsPath(const std::string& path) {
  struct stat st;
  // Any stat failure counts as absent, including a permission error.
  return ::stat(path.c_str(), &st) == 0;
}

BytesResult ReadWholeFile(const std::string& path) {
  BytesResult r;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    r.err = SysError("open", path, errno);
    return r;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      // Reads interrupted by a signal are retried; any other error discards what has been read so
      // far.
      if (errno == EINTR) continue;
      r.err = SysError("read", path, errno);
      r.value.clear();
      return r;
    }
    r.value.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = DirOf(path);
  // The temporary file sits in the target's directory, so the rename stays on one file system and
  // replaces the target in one step; mkstemp fills in the X's.
  std::string tmp = path + ".tmp-XXXXXX";
  Fd f{::mkstemp(tmp.data())};
  if (f.fd < 0) return SysError("open", path, errno);
  auto fail = [&](const char* op, int err) {
    ::unlink(tmp.c_str());
    return SysError(op, path, err);
  };
  // mkstemp creates the file as 0600, so the caller's mode is applied here before any data is
  // written.
  if (::fchmod(f.fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return fail("sync", errno);
  // Release hands the descriptor over so that the guard does not close it a second time, and a
  // failing close is reported like any other step.
  if (::close(f.Release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

}  // namespace ostrel::ext
