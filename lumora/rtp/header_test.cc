/*
 * Checks headers and packets against hand-written wire bytes, in both directions, and checks that
 * failures change nothing. One table of header and byte pairs drives both the round-trip test and
 * the short-buffer test, so a new row is covered by both. The refusal tests start from a good
 * header, break one thing and compare the exact error. An Error converts to true on failure, so
 * ASSERT_FALSE around a call that returns one means success, while an Expected is true on success.
 */
#include "lumora/rtp/header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumora/base/stream.h"
#include "lumora/rtp/packet.h"

namespace lumora::rtp {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAreArray;

// On the wire this begins 0x80, version 2 in the top two bits, then 0xE6, the marker bit 0x80 over
// payload type 102 (0x66).
Header basicHeader() {
  Header h;
  h.Version = 2;
  h.Marker = true;
  h.PayloadType = 102;
  h.SequenceNumber = 1;
  h.Timestamp = 2;
  h.SSRC = 3;
  return h;
}

// A header and the exact bytes it must write, which must also read back to an equal header.
struct WireCase {
  std::string name;
  Header header;
  Bytes wire;
};

std::vector<WireCase> wireCases() {
  std::vector<WireCase> cases;
  cases.push_back({"fixed", basicHeader(), {0x80, 0xE6, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}});

  Header oneByte = basicHeader();
  // The flag adds 0x10 to the first byte, making 0x90. The element's 0x32 is id 3 and length 3 -
  // 1, and its 1 + 3 bytes fill one word without padding.
  oneByte.Extension = true;
  oneByte.ExtensionProfile = extensionProfileOneByte;
  oneByte.Extensions = {{3, {0xAA, 0xBB, 0xCC}}};
  cases.push_back(
      {"one-byte extension", oneByte, {0x90, 0xE6, 0,    1,    0, 0, 0,    2,    0,    0,
                                       0,    3,    0xBE, 0xDE, 0, 1, 0x32, 0xAA, 0xBB, 0xCC}});

  Header oneBytePadded = oneByte;
  oneBytePadded.Extensions = {{1, {0x11}}, {14, {0x21, 0x22}}};  // 5 data bytes -> 2 words
  cases.push_back({"one-byte extension padded",
                   oneBytePadded,
                   {0x90, 0xE6, 0, 1, 0,    0,    0,    2,    0,    0, 0, 3,
                    0xBE, 0xDE, 0, 2, 0x10, 0x11, 0xE1, 0x21, 0x22, 0, 0, 0}});

  // The first byte is 0xB2: version 0x80, padding 0x20, extension 0x10 and 2 CSRCs. The second is
  // 0x66, as the marker is off. The elements take 2 + 0 and 2 + 1 bytes, so 5 data bytes need 2
  // words and three zeros.
  Header twoByte = basicHeader();
  twoByte.Marker = false;
  twoByte.Padding = true;
  twoByte.Extension = true;
  twoByte.ExtensionProfile = extensionProfileTwoByte;
  twoByte.Extensions = {{200, {}}, {7, {0x01}}};
  twoByte.CSRC = {0x01020304, 0xA0B0C0D0};
  cases.push_back({"two-byte extension, CSRCs, padding bit",
                   twoByte,
                   {0xB2, 0x66, 0,    1,    0,    0,    0, 2, 0,   0, 0, 3, 1, 2, 3, 4,
                    0xA0, 0xB0, 0xC0, 0xD0, 0x10, 0x00, 0, 2, 200, 0, 7, 1, 1, 0, 0, 0}});

  // A profile that is neither RFC 8285 value: the 8 bytes go out as they are, with no id or length
  // byte, under a word count of 2.
  Header opaque = basicHeader();
  opaque.Extension = true;
  opaque.ExtensionProfile = 0x1234;
  opaque.Extensions = {{0, {9, 8, 7, 6, 5, 4, 3, 2}}};
  cases.push_back({"opaque extension", opaque, {0x90, 0xE6, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
                                                0x12, 0x34, 0, 2, 9, 8, 7, 6, 5, 4, 3, 2}});

  // The flag alone still costs the 4-byte extension header, with a word count of 0, and must
  // survive the round trip.
  Header emptyOneByte = basicHeader();
  emptyOneByte.Extension = true;
  emptyOneByte.ExtensionProfile = extensionProfileOneByte;
  cases.push_back({"extension without elements",
                   emptyOneByte,
                   {0x90, 0xE6, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 0}});
  return cases;
}

TEST(HeaderTest, WritesAndReadsBackKnownBytes) {
  for (const WireCase& c : wireCases()) {
    SCOPED_TRACE(c.name);
    Header h = c.header;
    EXPECT_EQ(h.MarshalSize(), c.wire.size());

    Expected<Bytes> fresh = h.Marshal();
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_THAT(*fresh, ElementsAreArray(c.wire));
    EXPECT_EQ(h.PayloadOffset, 0) << "Marshal leaves the record unchanged";

    // The five spare bytes show both that a larger buffer is accepted and that the write stops at
    // the header's end.
    Bytes buf(c.wire.size() + 5, 0xEE);
    Expected<size_t> n = h.MarshalTo(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.wire.size());
    EXPECT_EQ(h.PayloadOffset, static_cast<int64_t>(c.wire.size()));
    EXPECT_THAT(std::span(buf).first(*n), ElementsAreArray(c.wire));
    EXPECT_EQ(buf.back(), 0xEE) << "nothing written past the header";

    Header back;
    Expected<size_t> read = back.Unmarshal(c.wire);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.wire.size());
    // Equality includes PayloadOffset, so this holds only because MarshalTo set it in h and
    // Unmarshal set it in back to the same value.
    EXPECT_EQ(back, h);
  }
}

TEST(HeaderTest, MarshalToShortBufferLeavesEverythingAlone) {
  for (const WireCase& c : wireCases()) {
    SCOPED_TRACE(c.name);
    Header h = c.header;
    // One byte short of the exact size. The fill value shows that the length is checked before the
    // first byte is written, not part way through.
    Bytes buf(c.wire.size() - 1, 0xEE);
    Expected<size_t> n = h.MarshalTo(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), base::ErrShortBuffer);
    EXPECT_EQ(h.PayloadOffset, 0);
    EXPECT_EQ(buf, Bytes(c.wire.size() - 1, 0xEE));
  }
}

TEST(HeaderTest, RefusesFieldsTheWireCannotCarry) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(Header&);
    Error want;
  };
  const Case cases[] = {
      {"version 4", [](Header& h) { h.Version = 4; }, errVersionRange},
      {"16 CSRCs", [](Header& h) { h.CSRC.assign(16, 1); }, errTooManyCSRCs},
      {"payload type 128", [](Header& h) { h.PayloadType = 128; }, errPayloadTypeRange},
      {"opaque length not a word multiple",
       [](Header& h) {
         h.Extension = true;
         h.ExtensionProfile = 0x1234;
         // 5 bytes are not a whole number of words, and an opaque block has no padding of its own
         // for a reader to recognise.
         h.Extensions = {{0, {1, 2, 3, 4, 5}}};
       },
       base::ErrShortBuffer},
      {"opaque with two extensions",
       [](Header& h) {
         h.Extension = true;
         h.ExtensionProfile = 0x1234;
         h.Extensions = {{0, {1, 2, 3, 4}}, {0, {5, 6, 7, 8}}};
       },
       errRFC3550ExtensionCount},
      {"one-byte empty payload",
       [](Header& h) {
         h.Extension = true;
         h.ExtensionProfile = extensionProfileOneByte;
         // A length stored as size minus one would be -1 here.
         h.Extensions = {{1, {}}};
       },
       errRFC8285OneByteHeaderEmpty},
      {"one-byte id 15",
       [](Header& h) {
         h.Extension = true;
         h.ExtensionProfile = extensionProfileOneByte;
         // The reader takes id 15 as the signal to stop, so such an element would be lost on the
         // way back.
         h.Extensions = {{15, {1}}};
       },
       errRFC8285OneByteHeaderIDRange},
      {"one-byte 17-byte payload",
       [](Header& h) {
         h.Extension = true;
         h.ExtensionProfile = extensionProfileOneByte;
         // 17 - 1 = 16 does not fit the four length bits.
         h.Extensions = {{1, Bytes(17, 1)}};
       },
       errRFC8285OneByteHeaderSize},
      {"extension longer than 65535 words",
       [](Header& h) {
         h.Extension = true;
         h.ExtensionProfile = 0x1234;
         // 262144 bytes are a whole number of words, so the multiple-of-4 check passes, but 65536
         // words are one more than the 16-bit count holds.
         h.Extensions = {{0, Bytes(4 * 65536, 1)}};
       },
       errExtensionTooLong},
      {"two-byte 256-byte payload",
       [](Header& h) {
         h.Extension = true;
         h.ExtensionProfile = extensionProfileTwoByte;
         // The length byte would wrap to 0.
         h.Extensions = {{1, Bytes(256, 1)}};
       },
       errRFC8285TwoByteHeaderSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h = basicHeader();
    c.edit(h);
    // The 64 spare bytes rule out a buffer that is too small, so even the ErrShortBuffer case must
    // come from the field checks.
    Bytes buf(h.MarshalSize() + 64);
    Expected<size_t> n = h.MarshalTo(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), c.want);
    EXPECT_FALSE(h.Marshal());
  }
}

TEST(HeaderTest, SetExtensionChoosesProfileAndReplaces) {
  Header h;
  ASSERT_FALSE(h.SetExtension(3, Bytes{1, 2, 3}));
  EXPECT_TRUE(h.Extension);
  EXPECT_EQ(h.ExtensionProfile, extensionProfileOneByte);
  ASSERT_FALSE(h.SetExtension(5, Bytes{4}));
  // The same id again replaces the payload in place: element 3 stays ahead of element 5 and no
  // second entry appears.
  ASSERT_FALSE(h.SetExtension(3, Bytes{9, 9}));
  EXPECT_EQ(h.Extensions, (std::vector<Extension>{{3, {9, 9}}, {5, {4}}}));

  Header two;
  // 17 bytes is the first length past the one-byte limit of 16.
  ASSERT_FALSE(two.SetExtension(20, Bytes(17, 1)));
  EXPECT_EQ(two.ExtensionProfile, extensionProfileTwoByte);
  Header empty;
  ASSERT_FALSE(empty.SetExtension(20, Bytes{}));
  EXPECT_EQ(empty.ExtensionProfile, extensionProfileTwoByte) << "one-byte cannot carry 0 bytes";

  Header keeps;
  keeps.ExtensionProfile = 0x1234;
  // Above 255 bytes no profile is chosen, so the preset one stays, and an opaque profile requires
  // id 0. 300 bytes make 75 words.
  ASSERT_FALSE(keeps.SetExtension(0, Bytes(300, 1)));
  EXPECT_EQ(keeps.ExtensionProfile, 0x1234);
  EXPECT_TRUE(keeps.Marshal()) << "300 bytes is a whole number of words";
}

TEST(HeaderTest, SetExtensionErrorsHaveTheirTexts) {
  struct Case {
    uint16_t profile;
    uint8_t id;
    size_t len;
    std::string text;
  };
  const Case cases[] = {
      {extensionProfileTwoByte, 0, 1,
       "header extension id must be between 1 and 255 for RFC 5285 extensions"},
      {extensionProfileTwoByte, 1, 256,
       "header extension payload must be 255bytes or less for RFC 5285 two byte extensions"},
      {extensionProfileOneByte, 0, 1,
       "header extension id must be between 1 and 14 for RFC 5285 extensions"},
      {extensionProfileOneByte, 15, 1,
       "header extension id must be between 1 and 14 for RFC 5285 extensions"},
      {extensionProfileOneByte, 14, 17,
       "header extension payload must be 16bytes or less for RFC 5285 one byte extensions"},
      {0x1234, 1, 4, "header extension id must be 0 for none RFC 5285 extensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Header h;
    // With the flag already on, SetExtension keeps the given profile instead of choosing one by
    // length, so each row meets the rule it names.
    h.Extension = true;
    h.ExtensionProfile = c.profile;
    const Header before = h;
    Error err = h.SetExtension(c.id, Bytes(c.len, 1));
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(h, before);
  }
  // The first extension is checked against the profile it chooses.
  Header fresh;
  // Three bytes choose the one-byte form, where 15 is out of range although the two-byte form
  // would take it.
  EXPECT_EQ(fresh.SetExtension(15, Bytes{1, 2, 3}), errRFC8285OneByteHeaderIDRange);
  EXPECT_FALSE(fresh.Extension);
}

TEST(HeaderTest, UnmarshalSkipsPaddingAndStopsAtReservedID) {
  // The block is 8 bytes: 0x10 0x11 is id 1 with one byte, 0x00 is padding, and 0xF3 carries id
  // 15, which ends the reading. The four bytes after it are skipped, and 0xAB is payload at offset
  // 12 + 4 + 8 = 24.
  const Bytes wire = {0x90, 0x60, 0, 1,    0,    0,    0,    2,    0,    0,    0,    3,   0xBE,
                      0xDE, 0,    2, 0x10, 0x11, 0x00, 0xF3, 0x21, 0x22, 0x23, 0x24, 0xAB};
  Header h;
  Expected<size_t> n = h.Unmarshal(wire);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 24u) << "the payload starts after the whole extension block";
  EXPECT_EQ(h.Extensions, (std::vector<Extension>{{1, {0x11}}}));
}

TEST(HeaderTest, UnmarshalRejectsShortAndMalformedInput) {
  const Bytes fixed = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  // Appends a tail to the fixed header and replaces its first byte: 0x82 announces two CSRCs, 0x90
  // an extension.
  auto with = [&](std::initializer_list<uint8_t> tail, uint8_t byte0) {
    Bytes b = fixed;
    b[0] = byte0;
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    std::string name;
    Bytes wire;
    Error want;
  };
  // The overrun rows have bytes enough in the buffer but not in the declared block. 0x13 asks for
  // 4 bytes where the one-word block has 3 left, so the trailing 4 must not be used. In the next
  // row three zeros are padding, id 5 is the block's last byte, and its length byte would lie
  // outside.
  const Case cases[] = {
      {"empty", {}, errHeaderSizeInsufficient},
      {"11 bytes", Bytes(fixed.begin(), fixed.end() - 1), errHeaderSizeInsufficient},
      {"CSRC list past the end", with({0, 0, 0, 1}, 0x82), errHeaderSizeInsufficient},
      {"extension header past the end", with({0xBE, 0xDE, 0}, 0x90),
       errHeaderSizeInsufficientForExtension},
      {"extension block past the end", with({0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0}, 0x90),
       errHeaderSizeInsufficientForExtension},
      {"one-byte element past the block", with({0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3, 4}, 0x90),
       errExtensionElementOverrun},
      {"two-byte length past the block", with({0x10, 0x00, 0, 1, 0, 0, 0, 5, 9}, 0x90),
       errExtensionElementOverrun},
      {"two-byte data past the block", with({0x10, 0x00, 0, 1, 5, 3, 1, 2, 3}, 0x90),
       errExtensionElementOverrun},
      {"one-byte id 0 with data", with({0xBE, 0xDE, 0, 1, 0x01, 1, 2, 0}, 0x90),
       errExtensionIDZero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from filled fields rather than a default record, so a partial overwrite would show.
    Header h = basicHeader();
    const Header before = h;
    Expected<size_t> n = h.Unmarshal(c.wire);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), c.want) << n.error().message();
    EXPECT_EQ(h, before);
  }
}

TEST(PacketTest, WritesReadsAndKeepsRaw) {
  Packet p;
  // Assigns only the header part of the packet.
  static_cast<Header&>(p) = basicHeader();
  ASSERT_FALSE(p.SetExtension(3, Bytes{0xAA, 0xBB, 0xCC}));
  p.Payload = {0xDE, 0xAD};
  const Bytes wire = {0x90, 0xE6, 0,    1, 0, 0,    0,    2,    0,    0,    0,
                      3,    0xBE, 0xDE, 0, 1, 0x32, 0xAA, 0xBB, 0xCC, 0xDE, 0xAD};
  EXPECT_EQ(p.MarshalSize(), wire.size());

  Expected<Bytes> fresh = p.Marshal();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, wire);
  EXPECT_TRUE(p.Raw.empty());

  Bytes small(wire.size() - 1);
  Expected<size_t> shortN = p.MarshalTo(small);
  ASSERT_FALSE(shortN);
  EXPECT_EQ(shortN.error(), base::ErrShortBuffer);

  Bytes buf(64);
  Expected<size_t> n = p.MarshalTo(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, wire.size());
  // Raw holds the 22 bytes written, not the whole 64-byte buffer, and the payload starts at 12 + 4
  // + 4 = 20.
  EXPECT_EQ(p.Raw, wire);
  EXPECT_EQ(p.PayloadOffset, 20);

  Packet back;
  ASSERT_FALSE(back.Unmarshal(wire));
  EXPECT_EQ(back, p);
}

TEST(PacketTest, PaddingStaysInPayloadAndIsChecked) {
  Packet p;
  static_cast<Header&>(p) = basicHeader();
  p.Padding = true;
  // The last byte gives the padding length and counts itself.
  p.Payload = {7, 7, 0, 0, 3};  // two bytes of payload, three of padding
  Expected<Bytes> wire = p.Marshal();
  ASSERT_TRUE(wire);
  Packet back;
  ASSERT_FALSE(back.Unmarshal(*wire));
  EXPECT_EQ(back.Payload, p.Payload);

  // With the padding bit set each of these fails: no byte to hold the count, a count of 0, and a
  // count of 3 in a payload of 2 bytes. Writing and reading must refuse them alike.
  for (const Bytes& bad : {Bytes{}, Bytes{1, 0}, Bytes{1, 3}}) {
    p.Payload = bad;
    EXPECT_EQ(p.Marshal().error(), errPacketPadding);
    // 0xA0 is version 2 with the padding bit 0x20.
    Bytes raw = {0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    raw.insert(raw.end(), bad.begin(), bad.end());
    Packet q;
    EXPECT_EQ(q.Unmarshal(raw), errPacketPadding);
    EXPECT_EQ(q, Packet{}) << "nothing kept from a packet that failed to read";
  }
}

}  // namespace
}  // namespace lumora::rtp
