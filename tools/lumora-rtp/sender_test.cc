/*
 * Checks the RTP tool's sending side against the real system: text is parsed into a destination, a
 * destination is turned into a session description, and files and UDP datagrams go through real
 * directories and loopback sockets. The description and sender tests get their destination from
 * the parser, so a parser failure stops them early through an assertion. Two helpers hold outside
 * resources, a temporary directory and a bound socket, and release them in their destructors, also
 * when an assertion leaves the test halfway. Results convert to true when they hold a value,
 * whereas a plain Error converts to true on failure, so ASSERT_FALSE on a write or a send means
 * success.
 */
#include "tools/lumora-rtp/sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lumora::rtptool {
namespace {

TEST(ParseDestinationTest, AcceptsNumericAndNamedHosts) {
  struct Case {
    std::string text;
    int family;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:5004", AF_INET, "127.0.0.1", 5004},
      {"[::1]:65535", AF_INET6, "::1", 65535},
      {"127.0.0.2:1", AF_INET, "127.0.0.2", 1},
  };
  for (const Case& c : cases) {
    Expected<Destination> d = ParseDestination(c.text);
    // Must be an ASSERT, since the lines below dereference the result. The streamed text is
    // evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->family, c.family) << c.text;
    EXPECT_EQ(d->host, c.host) << c.text;
    EXPECT_EQ(d->port, c.port) << c.text;
    EXPECT_GT(d->addrLen, 0u);
  }
  // The resolver decides whether this name gives IPv4 or IPv6, so both loopback addresses count as
  // right.
  Expected<Destination> local = ParseDestination("localhost:6000");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_TRUE(local->host == "127.0.0.1" || local->host == "::1") << local->host;
}

TEST(ParseDestinationTest, RefusesMalformedText) {
  // The port must be all digits and within 1 to 65535, so 0 and 65536 sit just outside each end.
  // An IPv6 host needs its brackets, because in "::1:5004" the colon before the port looks like
  // those of the address.
  const char* bad[] = {"",
                       "127.0.0.1",
                       ":5004",
                       "127.0.0.1:",
                       "127.0.0.1:0",
                       "127.0.0.1:65536",
                       "127.0.0.1:50x",
                       "127.0.0.1:-1",
                       "::1:5004",
                       "[::1]5004",
                       "[::1",
                       "[]:5004"};
  for (const char* text : bad) {
    Expected<Destination> d = ParseDestination(text);
    ASSERT_FALSE(d) << text;
    // The message has to quote the rejected text, so that a user can tell which argument was
    // wrong.
    EXPECT_NE(d.error().message().find(text), std::string::npos) << d.error().message();
  }
}

TEST(SessionDescriptionTest, DescribesOneVideoStream) {
  Expected<Destination> v4 = ParseDestination("127.0.0.1:5004");
  ASSERT_TRUE(v4);
  EXPECT_EQ(SessionDescription(*v4, {"H264", 90000, 102, "packetization-mode=1"}),
            "v=0\r\n"
            "o=- 0 0 IN IP4 127.0.0.1\r\n"
            "s=lumora-rtp\r\n"
            "c=IN IP4 127.0.0.1\r\n"
            "t=0 0\r\n"
            "m=video 5004 RTP/AVP 102\r\n"
            "a=rtpmap:102 H264/90000\r\n"
            "a=fmtp:102 packetization-mode=1\r\n");
  Expected<Destination> v6 = ParseDestination("[::1]:7000");
  ASSERT_TRUE(v6);
  // An empty parameter string drops the a=fmtp line altogether, and the IPv6 host appears without
  // its brackets.
  EXPECT_EQ(SessionDescription(*v6, {"VP8", 90000, 96, ""}),
            "v=0\r\n"
            "o=- 0 0 IN IP6 ::1\r\n"
            "s=lumora-rtp\r\n"
            "c=IN IP6 ::1\r\n"
            "t=0 0\r\n"
            "m=video 7000 RTP/AVP 96\r\n"
            "a=rtpmap:96 VP8/90000\r\n");
}

TEST(SessionDescriptionTest, DescribesVideoAndAudioStreamsInOrder) {
  Expected<Destination> v4 = ParseDestination("127.0.0.1:5004");
  ASSERT_TRUE(v4);
  // The audio entry carries its own port, 5006, while the video entry names none and takes 5004
  // from the destination. The two channels become the "/2" after the clock rate.
  EXPECT_EQ(SessionDescription(
                *v4, {{"H264", 90000, 102, ""},
                      {"opus", 48000, 111, "minptime=10;useinbandfec=1", "audio", 2, 5006}}),
            "v=0\r\n"
            "o=- 0 0 IN IP4 127.0.0.1\r\n"
            "s=lumora-rtp\r\n"
            "c=IN IP4 127.0.0.1\r\n"
            "t=0 0\r\n"
            "m=video 5004 RTP/AVP 102\r\n"
            "a=rtpmap:102 H264/90000\r\n"
            "m=audio 5006 RTP/AVP 111\r\n"
            "a=rtpmap:111 opus/48000/2\r\n"
            "a=fmtp:111 minptime=10;useinbandfec=1\r\n");
}

// Returns an empty string for a file that cannot be opened, just as for an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  return got.str();
}

// A fresh directory of its own, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs this writable string rather than
    // a literal.
    std::string tmpl = ::testing::TempDir() + "/lumora_rtp_tool_test.XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      out.push_back(e.path().filename());
    }
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(WriteFileAtomicallyTest, ReplacesARegularFileWholeAndLeavesNothingElse) {
  TempDir dir;
  const std::string path = dir.path + "/s.sdp";
  // The first text is the longer one on purpose: writing "new" over it without truncation would
  // leave "new contents that are longer".
  ASSERT_FALSE(WriteFileAtomically(path, "old contents that are longer"));
  ASSERT_FALSE(WriteFileAtomically(path, "new"));
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"s.sdp"});
  // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // file must end up as 0644.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // A stale temporary name beside it is neither followed nor overwritten.
  ASSERT_EQ(symlink("/nonexistent/target", (path + ".tmp").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomically(path, "again"));
  EXPECT_EQ(ReadFile(path), "again");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"s.sdp", "s.sdp.tmp"}));

  Error err = WriteFileAtomically(dir.path + "/no/such/dir/x.sdp", "v=0\r\n");
  EXPECT_NE(err.message().find("no/such/dir"), std::string::npos) << err.message();
}

TEST(WriteFileAtomicallyTest, OtherKindsAreWrittenInPlaceOrRefused) {
  TempDir dir;
  // A link to a regular file stays a link; the file it names gets the text.
  const std::string target = dir.path + "/target.sdp";
  const std::string link = dir.path + "/link.sdp";
  ASSERT_FALSE(WriteFileAtomically(target, "old contents that are longer"));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_FALSE(WriteFileAtomically(link, "through the link"));
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and report the regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(target), "through the link");

  // A FIFO stays a FIFO, and its reader gets the text.
  const std::string fifo = dir.path + "/fifo.sdp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader is there first, so that opening the FIFO for writing does not wait.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // EXPECT rather than ASSERT, so that a failure still reaches the close of the reader below.
  EXPECT_FALSE(WriteFileAtomically(fifo, "v=0\r\n"));
  char buf[64];
  const ssize_t n = read(reader, buf, sizeof buf);
  close(reader);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "v=0\r\n");
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  struct Refused {
    std::string path;
    std::string want;
  } refused[] = {
      {dir.path, "write " + dir.path + ": is a directory"},
      {dir.path + "/dangling.sdp", "open " + dir.path + "/dangling.sdp: No such file or directory"},
  };
  // The link's target is never created, and the final listing has no "missing" entry, which shows
  // that the refused write did not create it either.
  ASSERT_EQ(symlink((dir.path + "/missing").c_str(), (dir.path + "/dangling.sdp").c_str()), 0);
  for (const Refused& r : refused) {
    EXPECT_EQ(WriteFileAtomically(r.path, "v=0\r\n").message(), r.want);
  }
  EXPECT_EQ(dir.Names(),
            (std::vector<std::string>{"dangling.sdp", "fifo.sdp", "link.sdp", "target.sdp"}));
}

// A UDP socket bound to an ephemeral loopback port.
struct Receiver {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  Receiver() {
    sockaddr_in a{};
    // The port stays zero, which makes the kernel pick a free one; getsockname then tells which.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    // A lost datagram ends the wait after five seconds with an empty result instead of hanging the
    // test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Receiver() { ::close(fd); }
  // One call takes one datagram, and anything past 2048 bytes would be cut off.
  std::vector<uint8_t> Receive() {
    std::vector<uint8_t> buf(2048);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
};

TEST(UDPSenderTest, SendsDatagramsInOrder) {
  Receiver rx;
  Expected<Destination> d = ParseDestination("127.0.0.1:" + std::to_string(rx.port));
  ASSERT_TRUE(d);
  Expected<UDPSender> tx = UDPSender::Open(*d);
  ASSERT_TRUE(tx) << tx.error().message();
  // The different sizes make swapped or merged datagrams show up in the comparisons.
  const std::vector<uint8_t> first{0x80, 102, 0, 1}, second(1200, 0xab);
  ASSERT_FALSE(tx->Send(first));
  ASSERT_FALSE(tx->Send(second));
  EXPECT_EQ(rx.Receive(), first);
  EXPECT_EQ(rx.Receive(), second);
}

TEST(UDPSenderTest, NobodyListeningIsNotAnErrorAndALaterReceiverGetsPackets) {
  uint16_t port;
  {
    // Leaving this block closes the socket, so the port number is known but nobody listens on it.
    Receiver gone;
    port = gone.port;
  }
  Expected<Destination> d = ParseDestination("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(d);
  Expected<UDPSender> tx = UDPSender::Open(*d);
  ASSERT_TRUE(tx);
  const std::vector<uint8_t> datagram{1, 2, 3};
  // A connected UDP socket can report an earlier refusal on a later send, so a single send would
  // prove little.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tx->Send(datagram)) << i;  // refusals pile up

  // A receiver that comes up on that port later gets what is sent from then on.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Another process may have claimed the port since it was released, which says nothing about the
  // sender, so the test is skipped.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port " << port << " was taken meanwhile";
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  EXPECT_FALSE(tx->Send(datagram));
  // Larger than the three bytes expected, so a datagram that is too long fails the length check
  // instead of being cut to fit.
  std::vector<uint8_t> buf(16);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  ::close(fd);
  ASSERT_EQ(n, 3);
  buf.resize(3);
  EXPECT_EQ(buf, datagram);
}

}  // namespace
}  // namespace lumora::rtptool
