// The scalers beside libyuv and libswscale doing the same reduction of a 1920x1080 frame to
// 640x360 and to 1280x720, for RGBA, YCbCr 4:2:0 and YCbCr 4:2:2:
//
//   none      FastNearestNeighbor     libyuv kFilterNone
//   box       FastBoxSampling         libyuv kFilterBox
//   bilinear  ScalerBiLinear          libyuv kFilterBilinear
//   bicubic   ScalerCatmullRom        libswscale SWS_BICUBIC
//
// Benchmarks are named <format>/<filter>/<size>/<lumora|libyuv|swscale>; compare the
// items_per_second (frames per second) of a pair. The YCbCr formats go through rgbLikeYCbCr with
// the fast scalers (all three planes in one call) and plane by plane as gray images with the
// kernels. The filters are not the same arithmetic on both sides: our bilinear and Catmull-Rom
// kernels widen with the reduction (every source sample contributes: 5 × 5 samples per
// destination pixel at a third, against libyuv's 2 × 2), libyuv's ARGB "box" filter is its
// bilinear one, and libswscale's bicubic is not Catmull-Rom. Run with --benchmark_repetitions=N
// (and --benchmark_enable_random_interleaving=true on a busy machine).
//
// `<format>/read/source` reads every byte of the source frame once and does nothing else: the
// floor of any scaler that uses every source sample, as our box and widened kernels do. (At a
// whole odd ratio such as 1920 to 640, libyuv's bilinear and ARGB box filters sample one source
// pixel per destination pixel and read a ninth of the frame.)
//
// libyuv names formats by little-endian words: our byte order R, G, B, A is its "ABGR", which
// ARGBScale treats alike (it does not look at the channels).
#include <benchmark/benchmark.h>
#include <libyuv.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/video/scale.h"

namespace {

using lumora::image::Rect;
using lumora::image::YCbCrSubsampleRatio;
using lumora::video::Op;
using lumora::video::rgbLikeYCbCr;
using lumora::video::Scaler;

constexpr int kSW = 1920, kSH = 1080;

void Fill(std::span<uint8_t> s) {
  std::mt19937 rng(42);
  for (uint8_t& b : s) b = static_cast<uint8_t>(rng());
}

void Frames(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

enum class Filter { None, Box, Bilinear, Bicubic };

const Scaler& OurScaler(Filter f) {
  switch (f) {
    case Filter::None:
      return lumora::video::ScalerFastNearestNeighbor;
    case Filter::Box:
      return lumora::video::ScalerFastBoxSampling;
    case Filter::Bilinear:
      return lumora::video::ScalerBiLinear;
    case Filter::Bicubic:
      break;
  }
  return lumora::video::ScalerCatmullRom;
}

libyuv::FilterMode YuvFilter(Filter f) {
  switch (f) {
    case Filter::None:
      return libyuv::kFilterNone;
    case Filter::Box:
      return libyuv::kFilterBox;
    default:
      return libyuv::kFilterBilinear;
  }
}

// One libswscale context per benchmark, made outside the timed loop.
struct Sws {
  SwsContext* ctx;
  Sws(int dw, int dh, AVPixelFormat fmt)
      : ctx(sws_getContext(kSW, kSH, fmt, dw, dh, fmt, SWS_BICUBIC, nullptr, nullptr, nullptr)) {}
  ~Sws() { sws_freeContext(ctx); }
};

void RGBA(benchmark::State& state, Filter f, int dw, int dh, const std::string& who) {
  auto src = lumora::image::NewRGBA(Rect(0, 0, kSW, kSH));
  auto dst = lumora::image::NewRGBA(Rect(0, 0, dw, dh));
  Fill(src->Pix);
  if (who == "lumora") {
    const Scaler& s = OurScaler(f);
    for (auto _ : state) {
      s.Scale(*dst, dst->Rect, *src, src->Rect, Op::Src, nullptr);
      benchmark::ClobberMemory();
    }
  } else if (who == "libyuv") {
    for (auto _ : state) {
      libyuv::ARGBScale(src->Pix.data(), src->Stride, kSW, kSH, dst->Pix.data(), dst->Stride, dw,
                        dh, YuvFilter(f));
      benchmark::ClobberMemory();
    }
  } else {
    Sws sws(dw, dh, AV_PIX_FMT_RGBA);
    const uint8_t* in[] = {src->Pix.data()};
    const int inStride[] = {src->Stride};
    uint8_t* out[] = {dst->Pix.data()};
    const int outStride[] = {dst->Stride};
    for (auto _ : state) {
      sws_scale(sws.ctx, in, inStride, 0, kSH, out, outStride);
      benchmark::ClobberMemory();
    }
  }
  Frames(state);
}

void YCbCr(benchmark::State& state, YCbCrSubsampleRatio ratio, Filter f, int dw, int dh,
           const std::string& who) {
  auto src = lumora::image::NewYCbCr(Rect(0, 0, kSW, kSH), ratio);
  auto dst = lumora::image::NewYCbCr(Rect(0, 0, dw, dh), ratio);
  Fill(src->Y);
  Fill(src->Cb);
  Fill(src->Cr);
  const bool is420 = ratio == YCbCrSubsampleRatio::k420;
  if (who == "lumora") {
    const Scaler& s = OurScaler(f);
    if (f == Filter::None || f == Filter::Box) {
      rgbLikeYCbCr in(*src), out(*dst);
      for (auto _ : state) {
        s.Scale(out, out.Bounds(), in, in.Bounds(), Op::Src, nullptr);
        benchmark::ClobberMemory();
      }
    } else {
      rgbLikeYCbCr in(*src), out(*dst);
      for (auto _ : state) {
        s.Scale(out.y, out.y.Rect, in.y, in.y.Rect, Op::Src, nullptr);
        s.Scale(out.cb, out.cb.Rect, in.cb, in.cb.Rect, Op::Src, nullptr);
        s.Scale(out.cr, out.cr.Rect, in.cr, in.cr.Rect, Op::Src, nullptr);
        benchmark::ClobberMemory();
      }
    }
  } else if (who == "libyuv") {
    auto scale = is420 ? libyuv::I420Scale : libyuv::I422Scale;
    for (auto _ : state) {
      scale(src->Y.data(), src->YStride, src->Cb.data(), src->CStride, src->Cr.data(), src->CStride,
            kSW, kSH, dst->Y.data(), dst->YStride, dst->Cb.data(), dst->CStride, dst->Cr.data(),
            dst->CStride, dw, dh, YuvFilter(f));
      benchmark::ClobberMemory();
    }
  } else {
    Sws sws(dw, dh, is420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV422P);
    const uint8_t* in[] = {src->Y.data(), src->Cb.data(), src->Cr.data()};
    const int inStride[] = {src->YStride, src->CStride, src->CStride};
    uint8_t* out[] = {dst->Y.data(), dst->Cb.data(), dst->Cr.data()};
    const int outStride[] = {dst->YStride, dst->CStride, dst->CStride};
    for (auto _ : state) {
      sws_scale(sws.ctx, in, inStride, 0, kSH, out, outStride);
      benchmark::ClobberMemory();
    }
  }
  Frames(state);
}

// Searches the frame for a byte that it lacks: the C library's vector search, which runs at the
// speed of the loads.
void Read(benchmark::State& state, bool rgba) {
  std::vector<uint8_t> frame(static_cast<std::size_t>(kSW) * kSH * (rgba ? 4 : 3) / (rgba ? 1 : 2));
  Fill(frame);
  for (uint8_t& b : frame) b = b == 0xFF ? 0xFE : b;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(frame.data(), 0xFF, frame.size()));
  }
  Frames(state);
}

void RegisterAll() {
  benchmark::RegisterBenchmark("RGBA/read/source", [](benchmark::State& s) {
    Read(s, true);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("I420/read/source", [](benchmark::State& s) {
    Read(s, false);
  })->Unit(benchmark::kMicrosecond);
  struct Named {
    const char* name;
    Filter f;
  };
  const Named filters[] = {{"none", Filter::None},
                           {"box", Filter::Box},
                           {"bilinear", Filter::Bilinear},
                           {"bicubic", Filter::Bicubic}};
  const int sizes[][2] = {{640, 360}, {1280, 720}};
  for (const Named& n : filters) {
    const std::string ref = n.f == Filter::Bicubic ? "swscale" : "libyuv";
    for (const auto& sz : sizes) {
      const int dw = sz[0], dh = sz[1];
      const std::string size = std::to_string(dw) + "x" + std::to_string(dh);
      for (const std::string& who : {std::string("lumora"), ref}) {
        const Filter f = n.f;
        benchmark::RegisterBenchmark(
            ("RGBA/" + std::string(n.name) + "/" + size + "/" + who).c_str(),
            [=](benchmark::State& s) { RGBA(s, f, dw, dh, who); })
            ->Unit(benchmark::kMicrosecond);
        for (const auto& format : {std::pair{"I420", YCbCrSubsampleRatio::k420},
                                   std::pair{"I422", YCbCrSubsampleRatio::k422}}) {
          const char* label = format.first;
          const YCbCrSubsampleRatio ratio = format.second;
          benchmark::RegisterBenchmark(
              (std::string(label) + "/" + n.name + "/" + size + "/" + who).c_str(),
              [=](benchmark::State& s) { YCbCr(s, ratio, f, dw, dh, who); })
              ->Unit(benchmark::kMicrosecond);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
