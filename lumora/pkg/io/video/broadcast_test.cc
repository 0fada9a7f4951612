/*
 * Checks the video layer over the generic broadcaster on a single thread, with a source that
 * numbers its frames through their pixel values. Pointer comparisons tell whether two readers
 * share an image or one has a copy, and pixel values tell which frame it shows. Further tests
 * cover transforms installed over a source already in use, null sources, and how far back each
 * ring size reaches.
 */
#include "lumora/pkg/io/video/broadcast.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "lumora/pkg/image/image.h"

namespace lumora::video {
namespace {

using image::Rect;

// A source whose n-th frame is a 2x1 gray image with the value n in both pixels.
struct GraySource {
  int reads = 0;
  ReaderPtr reader() {
    return NewReaderFunc([this] {
      auto img = image::NewGray(Rect(0, 0, 2, 1));
      // The number is cut to 8 bits, so only frames 0 to 255 can be told apart.
      img->Pix[0] = img->Pix[1] = static_cast<uint8_t>(reads++);
      return ReadResult{img, NoRelease, {}};
    });
  }
};

uint8_t ValueOf(const ImagePtr& img) { return static_cast<uint8_t>(img->At(0, 0).R >> 8); }

TEST(VideoBroadcasterTest, NonCopyingReadersShareTheFrameCopyingReadersOwnOne) {
  GraySource source;
  BroadcasterPtr b = NewBroadcaster(source.reader());
  ReaderPtr shared1 = b->NewReader(false);
  ReaderPtr shared2 = b->NewReader(false);
  ReaderPtr copying = b->NewReader(true);

  ReadResult a = shared1->Read();
  ReadResult c = copying->Read();
  ASSERT_FALSE(a.err);
  ASSERT_TRUE(a.release);
  EXPECT_EQ(shared2->Read().value, a.value);
  ASSERT_NE(c.value, nullptr);
  EXPECT_NE(c.value, a.value);
  EXPECT_EQ(ValueOf(c.value), 0);

  ReadResult c2 = copying->Read();  // produces frame 1
  EXPECT_EQ(c2.value, c.value);     // the same object, refilled
  EXPECT_EQ(ValueOf(c2.value), 1);
  EXPECT_EQ(ValueOf(a.value), 0);  // the shared frame 0 is untouched
  EXPECT_EQ(source.reads, 2);
}

TEST(VideoBroadcasterTest, TransformsAreInstalledOverTheCurrentSource) {
  GraySource source;
  BroadcasterPtr b = NewBroadcaster(source.reader());
  ReaderPtr r = b->NewReader(false);
  ASSERT_EQ(ValueOf(r->Read().value), 0);

  std::vector<int> order;
  auto tag = [&order](int id) -> TransformFunc {
    return [&order, id](ReaderPtr in) {
      return NewReaderFunc([&order, id, in] {
        ReadResult res = in->Read();
        // The id is recorded after the inner read returns, so the transform nearest the source
        // comes first. Recording it before in->Read() would give {2, 1}.
        order.push_back(id);
        return res;
      });
    };
  };
  // Taken before the replacement, so the transforms read the original source and not themselves.
  ReaderPtr direct = b->Source();
  ASSERT_FALSE(b->ReplaceSource(Merge({tag(1), nullptr, tag(2)})(direct)));
  EXPECT_EQ(ValueOf(r->Read().value), 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));  // the first transform is closest to the source

  // With nothing to apply, Merge hands back its input itself, not a wrapper around it.
  ReaderPtr same = Merge({})(direct);
  EXPECT_EQ(same, direct);
}

TEST(VideoBroadcasterTest, NullSourcesAreRefused) {
  GraySource source;
  BroadcasterPtr b = NewBroadcaster(source.reader());
  EXPECT_EQ(b->ReplaceSource(nullptr), io::errEmptySource);
  EXPECT_EQ(ValueOf(b->NewReader(false)->Read().value), 0);

  BroadcasterPtr empty = NewBroadcaster(nullptr);
  EXPECT_EQ(empty->NewReader(false)->Read().err, io::errNoSource);
  EXPECT_EQ(empty->Source()->Read().err, io::errNoSource);
}

// A slow reader that fell 10 frames behind resumes at the oldest frame the ring still holds.
TEST(VideoBroadcasterTest, RingHoldsTheConfiguredNumberOfFrames) {
  struct Case {
    const char* name;
    std::optional<BroadcasterConfig> config;
    int oldestHeld;
  };
  // The slow reader has taken frame 0 and the fast one frames 0 to 9. Four slots then hold 6 to 9,
  // so the slow reader resumes at 10 - 4 = 6; eight slots hold 2 to 9. With 32 slots nothing was
  // dropped, so it continues at its next frame, 1.
  const Case cases[] = {
      {"no configuration: a few frames", std::nullopt,
       10 - static_cast<int>(defaultBroadcasterRingSize)},
      {"no core", BroadcasterConfig{}, 10 - static_cast<int>(defaultBroadcasterRingSize)},
      {"core without size", BroadcasterConfig{io::BroadcasterConfig{}},
       10 - static_cast<int>(defaultBroadcasterRingSize)},
      {"core size 8", BroadcasterConfig{io::BroadcasterConfig{.BufferSize = 8}}, 2},
      {"core size 32", BroadcasterConfig{io::BroadcasterConfig{.BufferSize = 32}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraySource source;
    BroadcasterPtr b = NewBroadcaster(source.reader(), c.config);
    ReaderPtr fast = b->NewReader(false);
    ReaderPtr slow = b->NewReader(false);
    ASSERT_EQ(ValueOf(slow->Read().value), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(ValueOf(fast->Read().value), i);
    EXPECT_EQ(ValueOf(slow->Read().value), c.oldestHeld);
  }
  EXPECT_LT(defaultBroadcasterRingSize, io::defaultBroadcasterRingSize);
}

}  // namespace
}  // namespace lumora::video
