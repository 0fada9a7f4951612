// Byte streams.
//
// `ByteReader::Read` fills a caller's buffer and returns how many bytes it wrote and an error;
// end of stream is `ErrEOF` (possibly together with a final count of 0). `ByteWriter::Write`
// writes the whole buffer or returns an error with the count written so far. `File` adapts a POSIX
// file descriptor, which it owns and closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lumora/base/error.h"

namespace lumora::base {

// End of stream, compared by identity.
LUMORA_SENTINEL(ErrEOF, "EOF");
// A read or write into a buffer too short for it.
LUMORA_SENTINEL(ErrShortBuffer, "short buffer");

struct IOResult {
  size_t n = 0;
  Error err;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IOResult Read(std::span<uint8_t> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IOResult Write(std::span<const uint8_t> buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class ByteReadCloser : public ByteReader, public Closer {};
class ByteReadWriteCloser : public ByteReader, public ByteWriter, public Closer {};

// Copies from `src` to `dst` until `src` reports end of stream. Returns the bytes copied and the
// first error other than end of stream.
IOResult Copy(ByteWriter& dst, ByteReader& src, size_t buffer_size = 32 * 1024);

// A POSIX file descriptor as a byte stream. Reads and writes retry on EINTR; `Write` loops until
// every byte is written. Errors read like "open /no/such/dir/x: no such file or directory".
class File final : public ByteReadWriteCloser {
 public:
  // Opens `path` with open(2) flags and mode. The error names the operation and the path.
  static std::unique_ptr<File> Open(const std::string& path, int flags, unsigned mode, Error* err);
  // Takes over an open descriptor.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  IOResult Read(std::span<uint8_t> buf) override;
  IOResult Write(std::span<const uint8_t> buf) override;
  // Closes the descriptor; a second Close does nothing and returns no error.
  Error Close() override;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  int fd_;
  std::string name_;
};

// The text of an errno value in lower case, as "no such file or directory".
std::string ErrnoText(int errnum);

}  // namespace lumora::base
