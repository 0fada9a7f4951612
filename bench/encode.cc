// The H.264 encoder beside x264 called directly, on 300 frames of 640x480.
//
// BM_EncoderFrom422 reads 4:2:2 frames through our encoder (I420 conversion, x264, the copy of
// each picture into the caller's buffer); BM_X264Direct hands x264 the same frames already in
// I420, with the same settings (preset medium, tune zerolatency, profile high, 1 Mbit/s average
// with the same VBV, key frames at most 60 apart, 30 frames per second, Annex B with repeated
// headers). BM_OverheadAlone is our work outside x264 on its own: the conversion from 4:2:2 and
// the copy of an encoded picture of the size the encoder produces. Each iteration opens a fresh
// encoder and encodes all 300 frames; the counter `frame` is the wall time per frame, `cpu` the
// CPU time per frame of the whole process (x264 runs threads of its own, so on a busy machine
// `cpu` is the steadier figure to compare). Repetitions come from the command line
// (--benchmark_repetitions=N).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <sys/resource.h>
#include <x264.h>

#include <cstring>
#include <memory>
#include <vector>

#include "lumora/pkg/codec/x264/x264.h"
#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/reader.h"
#include "lumora/pkg/io/video/convert.h"

namespace {

using namespace lumora;

constexpr int kW = 640, kH = 480, kFrames = 300;
constexpr int64_t kBitRate = 1'000'000;

std::shared_ptr<image::YCbCr> Frame422(int n) {
  auto img = image::NewYCbCr(image::Rect(0, 0, kW, kH), image::YCbCrSubsampleRatio::k422);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      img->Y[y * img->YStride + x] =
          static_cast<uint8_t>(((x + 2 * n) / 16 % 2) * 120 + ((y + n) / 12 % 2) * 60 + 30);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW / 2; ++x) {
      img->Cb[y * img->CStride + x] = static_cast<uint8_t>(64 + (x + n) % 128);
      img->Cr[y * img->CStride + x] = static_cast<uint8_t>(64 + (y + 2 * n) % 128);
    }
  return img;
}

// The same frames in 4:2:2 and, averaged the way the converter does, in tightly packed I420.
struct Frames {
  std::vector<video::ImagePtr> yuv422;
  std::vector<std::vector<uint8_t>> i420;

  Frames() {
    for (int n = 0; n < kFrames; ++n) {
      auto f = Frame422(n);
      std::vector<uint8_t> b(kW * kH * 3 / 2);
      std::memcpy(b.data(), f->Y.data(), kW * kH);
      uint8_t* cb = b.data() + kW * kH;
      uint8_t* cr = cb + kW * kH / 4;
      for (int r = 0; r < kH / 2; ++r)
        for (int c = 0; c < kW / 2; ++c) {
          int s = f->CStride;
          cb[r * kW / 2 + c] =
              static_cast<uint8_t>((f->Cb[2 * r * s + c] + f->Cb[(2 * r + 1) * s + c]) >> 1);
          cr[r * kW / 2 + c] =
              static_cast<uint8_t>((f->Cr[2 * r * s + c] + f->Cr[(2 * r + 1) * s + c]) >> 1);
        }
      yuv422.push_back(f);
      i420.push_back(std::move(b));
    }
  }
};

const Frames& TheFrames() {
  static const Frames* f = new Frames;
  return *f;
}

video::ReaderPtr Source(const Frames& frames) {
  auto next = std::make_shared<int>(0);
  return video::NewReaderFunc([&frames, next]() -> video::ReadResult {
    if (*next >= kFrames) return {nullptr, NoRelease, io::ErrEOF};
    return {frames.yuv422[(*next)++], NoRelease, {}};
  });
}

size_t g_bytes_per_frame = 0;

// CPU time of the whole process, every thread of x264's included.
double ProcessCPUSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Sets the counter `cpu` to the process CPU time per frame since `start`.
void SetCPUPerFrame(benchmark::State& state, double start) {
  state.counters["cpu"] =
      (ProcessCPUSeconds() - start) / static_cast<double>(state.iterations() * kFrames);
}

void BM_EncoderFrom422(benchmark::State& state) {
  const Frames& frames = TheFrames();
  x264::Params p;
  p.BitRate = kBitRate;
  p.KeyFrameInterval = 60;
  p.Preset = x264::PresetMedium;
  prop::Media media;
  media.Video.Width = kW;
  media.Video.Height = kH;
  media.Video.FrameRate = 30;
  size_t bytes = 0;
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    auto enc = p.BuildVideoEncoder(Source(frames), media);
    if (!enc) {
      state.SkipWithError(enc.error().str().c_str());
      return;
    }
    for (int n = 0; n < kFrames; ++n) {
      codec::ReadResult r = (*enc)->Read();
      if (r.err) {
        state.SkipWithError(r.err.str().c_str());
        return;
      }
      bytes += r.value.size();
      benchmark::DoNotOptimize(r.value.data());
      r.release();
    }
    (void)(*enc)->Close();
  }
  SetCPUPerFrame(state, cpu_start);
  g_bytes_per_frame = bytes / (state.iterations() * kFrames);
  state.counters["frame"] = benchmark::Counter(
      kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes/frame"] = static_cast<double>(g_bytes_per_frame);
}
BENCHMARK(BM_EncoderFrom422)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_X264Direct(benchmark::State& state) {
  const Frames& frames = TheFrames();
  size_t bytes = 0;
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    x264_param_t param;
    x264_param_default_preset(&param, "medium", "zerolatency");
    param.i_csp = X264_CSP_I420;
    param.i_width = kW;
    param.i_height = kH;
    param.i_fps_num = 30;
    param.i_fps_den = 1;
    param.i_keyint_max = 60;
    param.rc.i_bitrate = kBitRate / 1000;
    param.rc.i_vbv_max_bitrate = kBitRate / 1000;
    param.rc.i_vbv_buffer_size = 2 * kBitRate / 1000;
    param.rc.i_rc_method = X264_RC_ABR;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    x264_param_apply_profile(&param, "high");
    x264_t* h = x264_encoder_open(&param);
    if (h == nullptr) {
      state.SkipWithError("x264_encoder_open failed");
      return;
    }
    x264_picture_t pic, out;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.i_stride[0] = kW;
    pic.img.i_stride[1] = pic.img.i_stride[2] = kW / 2;
    for (int n = 0; n < kFrames; ++n) {
      uint8_t* b = const_cast<uint8_t*>(frames.i420[n].data());
      pic.img.plane[0] = b;
      pic.img.plane[1] = b + kW * kH;
      pic.img.plane[2] = b + kW * kH + kW * kH / 4;
      pic.i_pts = n;
      x264_nal_t* nals;
      int nnal;
      int size = x264_encoder_encode(h, &nals, &nnal, &pic, &out);
      bytes += size > 0 ? static_cast<size_t>(size) : 0;
      benchmark::DoNotOptimize(nals);
    }
    x264_encoder_close(h);
    x264_param_cleanup(&param);
  }
  SetCPUPerFrame(state, cpu_start);
  state.counters["frame"] = benchmark::Counter(
      kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes/frame"] = static_cast<double>(bytes / (state.iterations() * kFrames));
}
BENCHMARK(BM_X264Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_OverheadAlone(benchmark::State& state) {
  const Frames& frames = TheFrames();
  // An encoded picture of the size the encoder made (about 4 KB when run alone).
  std::vector<uint8_t> picture(g_bytes_per_frame != 0 ? g_bytes_per_frame : 4096, 0x5A);
  for (auto _ : state) {
    video::ReaderPtr r = video::ToI420(Source(frames));
    for (int n = 0; n < kFrames; ++n) {
      video::ReadResult f = r->Read();
      benchmark::DoNotOptimize(f.value.get());
      std::vector<uint8_t> copy(picture.begin(), picture.end());
      benchmark::DoNotOptimize(copy.data());
      f.release();
    }
  }
  state.counters["frame"] = benchmark::Counter(
      kFrames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OverheadAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
