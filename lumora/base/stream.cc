/*
 * Implements the copy loop and the descriptor-backed stream over POSIX calls, turning errno values
 * into errors that name the operation and the file. A descriptor of -1 marks a closed file, which
 * reads, writes and further closes test first.
 */
#include "lumora/base/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace lumora::base {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

IOResult Copy(ByteWriter& dst, ByteReader& src, size_t buffer_size) {
  // An empty buffer could never receive a byte, and the loop might then not end.
  std::vector<uint8_t> buf(buffer_size == 0 ? 1 : buffer_size);
  IOResult total;
  for (;;) {
    IOResult r = src.Read(buf);
    // Data goes out before the error is looked at, so bytes that arrive together with an error or
    // end of stream are still copied.
    if (r.n > 0) {
      IOResult w = dst.Write(std::span<const uint8_t>(buf.data(), r.n));
      total.n += w.n;
      if (w.err) {
        total.err = w.err;
        return total;
      }
    }
    if (r.err) {
      if (r.err != ErrEOF) total.err = r.err;
      return total;
    }
  }
}

std::unique_ptr<File> File::Open(const std::string& path, int flags, unsigned mode, Error* err) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (err) *err = Errorf("open {}: {}", path, ErrnoText(errno));
    return nullptr;
  }
  if (err) *err = Error();
  return std::make_unique<File>(fd, path);
}

File::~File() { Close(); }

IOResult File::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return {0, Errorf("read {}: file already closed", name_)};
  // read(2) would return 0 for an empty buffer, which the code below takes for end of stream.
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, ErrEOF};
    if (errno == EINTR) continue;
    return {0, Errorf("read {}: {}", name_, ErrnoText(errno))};
  }
}

IOResult File::Write(std::span<const uint8_t> buf) {
  if (fd_ < 0) return {0, Errorf("write {}: file already closed", name_)};
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Errorf("write {}: {}", name_, ErrnoText(errno))};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the call so that no later Close, the destructor's included, repeats it on a
  // number the system may have given out again.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return Errorf("close {}: {}", name_, ErrnoText(errno));
  return {};
}

}  // namespace lumora::base
