/*
 * Tests the copy loop against in-memory streams and the file class against real files. The
 * scripted reader controls how the data is cut up and which error ends it, and the writer collects
 * what arrives for comparison.
 */
#include "lumora/base/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace lumora::base {
namespace {

// Hands out at most one chunk per call, keeping what did not fit for the next. An empty chunk
// gives a count of 0 without an error, and once the chunks are used up the end error is returned
// on each call.
class ChunkReader : public ByteReader {
 public:
  explicit ChunkReader(std::vector<std::string> chunks, Error end = ErrEOF)
      : chunks_(std::move(chunks)), end_(end) {}
  IOResult Read(std::span<uint8_t> buf) override {
    if (i_ == chunks_.size()) return {0, end_};
    std::string& c = chunks_[i_];
    size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.data(), n, buf.data());
    c.erase(0, n);
    if (c.empty()) ++i_;
    return {n, {}};
  }

 private:
  std::vector<std::string> chunks_;
  size_t i_ = 0;
  Error end_;
};

class StringWriter : public ByteWriter {
 public:
  IOResult Write(std::span<const uint8_t> buf) override {
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }
  std::string out;
};

// The process id keeps test runs going on at the same time from sharing a file.
std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/lumora_stream_test_" + std::to_string(getpid()) + name;
}

TEST(StreamTest, CopyStopsAtEndOfStreamWithoutError) {
  ChunkReader r({"ab", "", "cde"});
  StringWriter w;
  // With a buffer of 2 the reads give "ab", nothing, "cd" and "e", so the copy must neither stop
  // at the empty read nor lose the tail of a chunk.
  IOResult res = Copy(w, r, 2);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, 5u);
  EXPECT_EQ(w.out, "abcde");
}

TEST(StreamTest, CopyPassesOtherErrors) {
  Error boom = NewError("boom");
  ChunkReader r({"ab"}, boom);
  StringWriter w;
  IOResult res = Copy(w, r);
  EXPECT_EQ(res.err, boom);
  EXPECT_EQ(w.out, "ab");
}

TEST(FileTest, WriteThenReadBack) {
  std::string path = TempPath("rw");
  Error err;
  auto f = File::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666, &err);
  ASSERT_TRUE(f) << err.message();
  std::string text = "hello";
  IOResult w = f->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  EXPECT_EQ(w.n, 5u);
  EXPECT_FALSE(w.err);
  // Reading and writing share one file offset, which stands at 5 after the write; without the seek
  // the read would meet end of file.
  ASSERT_EQ(::lseek(f->fd(), 0, SEEK_SET), 0);
  uint8_t buf[16];
  IOResult r = f->Read(buf);
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hello");
  EXPECT_EQ(f->Read(buf).err, ErrEOF);
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->Close());  // second close does nothing
  // The error comes from the closed-file check, before any system call.
  EXPECT_TRUE(f->Read(buf).err);
  ::unlink(path.c_str());
}

TEST(FileTest, OpenErrorNamesPathAndCause) {
  Error err;
  // O_CREAT creates the file but not its missing parent directories, so the open fails.
  auto f = File::Open("/no/such/dir/out.h264", O_RDWR | O_CREAT | O_TRUNC, 0666, &err);
  EXPECT_FALSE(f);
  EXPECT_EQ(err.message(), "open /no/such/dir/out.h264: no such file or directory");
}

}  // namespace
}  // namespace lumora::base
