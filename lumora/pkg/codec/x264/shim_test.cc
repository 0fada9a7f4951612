#include "lumora/pkg/codec/x264/shim.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace lumora::x264 {
namespace {

std::unique_ptr<char[]> Text(const std::string& s) {
  auto p = std::make_unique<char[]>(s.size() + 1);
  std::memcpy(p.get(), s.c_str(), s.size() + 1);
  return p;
}

x264_param_t Param(int csp, int w, int h, int keyint = 60) {
  x264_param_t p;
  std::memset(&p, 0, sizeof p);
  p.i_csp = csp;
  p.i_width = w;
  p.i_height = h;
  p.i_fps_num = 30;
  p.i_fps_den = 1;
  p.i_keyint_max = keyint;
  p.rc.i_bitrate = 500;
  p.rc.i_vbv_max_bitrate = 500;
  p.rc.i_vbv_buffer_size = 1000;
  return p;
}

// One I420 frame of a moving pattern, stored with the given strides; the padding beyond each
// row holds bytes that would show up in the picture if they were read as pixels.
struct Frame {
  int w, h, ys, cs;
  std::vector<uint8_t> y, cb, cr;
  Frame(int w_, int h_, int n, int pad) : w(w_), h(h_), ys(w_ + pad), cs(w_ / 2 + pad / 2) {
    y.assign(static_cast<size_t>(ys) * h, 0xEE);
    cb.assign(static_cast<size_t>(cs) * (h / 2), 0x11);
    cr.assign(static_cast<size_t>(cs) * (h / 2), 0xF0);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) y[r * ys + c] = static_cast<uint8_t>((r + c + 3 * n) * 4);
    for (int r = 0; r < h / 2; ++r)
      for (int c = 0; c < w / 2; ++c) {
        cb[r * cs + c] = static_cast<uint8_t>(128 + ((c + n) % 32));
        cr[r * cs + c] = static_cast<uint8_t>(128 - ((r + n) % 32));
      }
  }
};

std::vector<uint8_t> Encode(Encoder* e, const Frame& f, int* rc) {
  Slice s = enc_encode(e, f.y.data(), f.cb.data(), f.cr.data(), f.ys, f.cs, rc);
  if (*rc != 0) return {};
  return std::vector<uint8_t>(s.data, s.data + s.data_len);
}

// NAL unit types of an Annex B sequence, in order.
std::vector<int> NalTypes(const std::vector<uint8_t>& b) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      types.push_back(b[i + 3] & 0x1f);
      i += 2;
    }
  }
  return types;
}

TEST(EncNew, FailingStepsReportTheirCodes) {
  struct Case {
    const char* name;
    std::string preset;
    x264_param_t param;
    int want;
  } cases[] = {
      {"preset out of range", "10", Param(X264_CSP_I420, 64, 48), ERR_DEFAULT_PRESET},
      {"unknown preset name", "warp", Param(X264_CSP_I420, 64, 48), ERR_DEFAULT_PRESET},
      {"4:4:4 is not High", "5", Param(X264_CSP_I444, 64, 48), ERR_APPLY_PROFILE},
      {"no colour space", "5", Param(X264_CSP_NONE, 64, 48), ERR_ALLOC_PICTURE},
      {"odd width", "5", Param(X264_CSP_I420, 63, 48), ERR_OPEN_ENGINE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    Encoder* e = enc_new(c.param, Text(c.preset), &rc);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(rc, c.want);
    if (e != nullptr) enc_close(e, &rc);
  }
}

TEST(EncNew, AcceptsPresetIndicesAndNames) {
  for (const char* preset : {"0", "5", "9", "medium"}) {
    SCOPED_TRACE(preset);
    int rc = 0;
    Encoder* e = enc_new(Param(X264_CSP_I420, 64, 48), Text(preset), &rc);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(e->param.rc.i_rc_method, X264_RC_ABR);
    EXPECT_EQ(e->param.b_repeat_headers, 1);
    EXPECT_EQ(e->param.b_annexb, 1);
    enc_close(e, &rc);
  }
}

// The thread count reaches x264 (its option string in the first picture names it) and, threaded
// by slices, every frame still comes back as its own picture at once.
TEST(EncNew, ThreadCountReachesX264AndEachFrameStillGivesItsPicture) {
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    x264_param_t p = Param(X264_CSP_I420, 640, 480);
    p.i_threads = threads;
    int rc = 0;
    Encoder* e = enc_new(p, Text("5"), &rc);
    ASSERT_NE(e, nullptr);
    std::string options;
    for (int n = 0; n < 8; ++n) {
      std::vector<uint8_t> out = Encode(e, Frame(640, 480, n, 0), &rc);
      ASSERT_EQ(rc, 0);
      ASSERT_FALSE(out.empty());
      if (n == 0) options.assign(out.begin(), out.end());
    }
    const std::string want = " threads=" + std::to_string(threads) + " ";
    EXPECT_NE(options.find(want), std::string::npos);
    const std::string sliced = threads > 1 ? " sliced_threads=1 " : " sliced_threads=0 ";
    EXPECT_NE(options.find(sliced), std::string::npos);
    enc_close(e, &rc);
  }
}

TEST(EncEncode, EveryFrameIsOnePictureWithParameterSetsAheadOfKeyFrames) {
  int rc = 0;
  Encoder* e = enc_new(Param(X264_CSP_I420, 64, 48, /*keyint=*/10), Text("5"), &rc);
  ASSERT_NE(e, nullptr);
  int key_frames = 0;
  for (int n = 0; n < 25; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> out = Encode(e, Frame(64, 48, n, 0), &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 1);
    std::vector<int> types = NalTypes(out);
    bool idr = std::find(types.begin(), types.end(), 5) != types.end();
    if (n == 0) {
      EXPECT_TRUE(idr);
    }
    if (idr) {
      ++key_frames;
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7);  // SPS
      EXPECT_EQ(types[1], 8);  // PPS
    } else {
      EXPECT_EQ(std::find(types.begin(), types.end(), 7), types.end());
    }
  }
  EXPECT_GE(key_frames, 3);  // at most 10 frames apart over 25 frames
  enc_close(e, &rc);
}

TEST(EncEncode, ReadsPaddedRowsByTheirStride) {
  int rc = 0;
  Encoder* tight = enc_new(Param(X264_CSP_I420, 64, 48), Text("5"), &rc);
  Encoder* padded = enc_new(Param(X264_CSP_I420, 64, 48), Text("5"), &rc);
  ASSERT_NE(tight, nullptr);
  ASSERT_NE(padded, nullptr);
  for (int n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> a = Encode(tight, Frame(64, 48, n, 0), &rc);
    ASSERT_EQ(rc, 0);
    std::vector<uint8_t> b = Encode(padded, Frame(64, 48, n, 32), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(a, b);
  }
  enc_close(tight, &rc);
  enc_close(padded, &rc);
}

// A plane whose last byte sits just before an inaccessible page: reading one byte past it faults.
class GuardedPlane {
 public:
  explicit GuardedPlane(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    map_len_ = (size + page - 1) / page * page + page;
    void* m = ::mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    map_ = static_cast<uint8_t*>(m);
    ::mprotect(map_ + map_len_ - page, page, PROT_NONE);
    data_ = map_ + map_len_ - page - size;
  }
  ~GuardedPlane() {
    if (map_ != nullptr) ::munmap(map_, map_len_);
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  size_t map_len_ = 0;
  uint8_t* map_ = nullptr;
  uint8_t* data_ = nullptr;
};

// Widths that are not a multiple of x264's copy block take its careful path; no plane of a
// tightly packed frame is read past its last row.
TEST(EncEncode, ReadsNothingPastTheLastRowOfAPlane) {
  for (int w : {200, 640, 722}) {
    SCOPED_TRACE(w);
    const int h = 96;
    Frame f(w, h, 1, 0);
    GuardedPlane y(f.y.size()), cb(f.cb.size()), cr(f.cr.size());
    ASSERT_NE(y.data(), nullptr);
    ASSERT_NE(cb.data(), nullptr);
    ASSERT_NE(cr.data(), nullptr);
    std::memcpy(y.data(), f.y.data(), f.y.size());
    std::memcpy(cb.data(), f.cb.data(), f.cb.size());
    std::memcpy(cr.data(), f.cr.data(), f.cr.size());
    int rc = 0;
    Encoder* e = enc_new(Param(X264_CSP_I420, w, h), Text("5"), &rc);
    ASSERT_NE(e, nullptr);
    for (int n = 0; n < 3; ++n) {
      Slice s = enc_encode(e, y.data(), cb.data(), cr.data(), f.ys, f.cs, &rc);
      EXPECT_EQ(rc, 0);
      EXPECT_GT(s.data_len, 0);
    }
    enc_close(e, &rc);
  }
}

}  // namespace
}  // namespace lumora::x264

// x264 (build 164) leaks the strings of its copy of the parameters when x264_encoder_open fails,
// and the failing-open cases of these tests reach that path. Only allocations made under that
// call are excused (the full unwinder is needed to see it beneath x264's frame-pointer-less
// code); a missing x264_picture_clean or x264_param_cleanup still shows.
extern "C" const char* __lsan_default_suppressions() { return "leak:x264_encoder_open\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
