// The session's small files: written whole through a rename, read bounded and without blocking.
#include "quillo_recorder/session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string sessionFilePath(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return "";
  return std::string(runtime) + "/" + std::string(name);
}

std::string writeSessionFile(const std::string& path, std::string_view text) {
  std::string temporary = path + ".XXXXXX";
  // mkostemp makes it 0600, whatever the umask.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int writeError = errno;
  if (close(fd) != 0 || !written) {
    unlink(temporary.c_str());
    return "cannot write " + path + ": " + std::strerror(written ? errno : writeError);
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    unlink(temporary.c_str());
    return "cannot write " + path + ": " + std::strerror(renameError);
  }
  return "";
}

SessionFile readSessionFile(const std::string& path, size_t mostBytes) {
  SessionFile read;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return read;
    read.present = true;
    read.problem = errno == ELOOP || errno == ENXIO || errno == EISDIR
                       ? "it is not a regular file"
                       : std::string("cannot read it: ") + std::strerror(errno);
    return read;
  }
  read.present = true;
  struct stat file;
  if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
    close(fd);
    read.problem = "it is not a regular file";
    return read;
  }
  read.bytes.resize(mostBytes + 1);
  size_t got = 0;
  // A regular file may still be read in more than one piece.
  while (got < read.bytes.size()) {
    const ssize_t size = pread(fd, read.bytes.data() + got, read.bytes.size() - got, static_cast<off_t>(got));
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) {
      read.problem = std::string("cannot read it: ") + std::strerror(errno);
      break;
    }
    if (size == 0) break;
    got += static_cast<size_t>(size);
  }
  close(fd);
  read.bytes.resize(got);
  read.tooLarge = got > mostBytes;
  return read;
}
