#include "Outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace calyra::sim {

std::string OutputProblem(const std::string &path) {
  if (IsStdout(path)) return {};
  if (path.empty()) return "an empty file name";
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path + " is a folder";
    // O_NONBLOCK: a FIFO without a reader fails instead of hanging here.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd);
    return {};
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + path + ": " + std::strerror(errno);
  ::close(fd);
  ::unlink(path.c_str());
  return {};
}

bool WriteOutput(const std::string &path, const std::string &text, std::string *error) {
  if (IsStdout(path)) {
    std::cout << text << std::flush;
    if (!std::cout) {
      *error = "cannot write the report to standard output";
      return false;
    }
    return true;
  }
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  size_t written = std::fwrite(text.data(), 1, text.size(), f);
  int writeErrno = written == text.size() ? 0 : errno;
  // A full disk often shows only when the buffer is flushed at close.
  if (std::fclose(f) != 0 && writeErrno == 0) writeErrno = errno ? errno : EIO;
  if (writeErrno != 0) {
    *error = "cannot write " + path + ": " + std::strerror(writeErrno);
    return false;
  }
  return true;
}

}  // namespace calyra::sim
