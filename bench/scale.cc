// The fast scalers beside libyuv's ARGBScale and I420Scale doing the same reduction, 1920x1080 to
// 640x360, with the box filter (our FastBoxSampling) and with no filter (FastNearestNeighbor);
// and the bilinear kernel beside libyuv's bilinear filter. Pairs are named
// <work>/lumora and <work>/libyuv; compare their items_per_second (frames per second).
//
// libyuv names formats by little-endian words: our byte order R, G, B, A is its "ABGR", which
// ARGBScale treats alike (it does not look at the channels).
#include "lumora/pkg/io/video/scale.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <random>

#include "lumora/pkg/image/image.h"

namespace {

using lumora::image::Rect;
using lumora::video::Op;
using lumora::video::rgbLikeYCbCr;

constexpr int kSW = 1920, kSH = 1080, kDW = 640, kDH = 360;

void Fill(std::span<uint8_t> s) {
  std::mt19937 rng(42);
  for (uint8_t& b : s) b = static_cast<uint8_t>(rng());
}

struct RGBAFrames {
  std::shared_ptr<lumora::image::RGBA> src = lumora::image::NewRGBA(Rect(0, 0, kSW, kSH));
  std::shared_ptr<lumora::image::RGBA> dst = lumora::image::NewRGBA(Rect(0, 0, kDW, kDH));
  RGBAFrames() { Fill(src->Pix); }
};

struct I420Frames {
  std::shared_ptr<lumora::image::YCbCr> src =
      lumora::image::NewYCbCr(Rect(0, 0, kSW, kSH), lumora::image::YCbCrSubsampleRatio::k420);
  std::shared_ptr<lumora::image::YCbCr> dst =
      lumora::image::NewYCbCr(Rect(0, 0, kDW, kDH), lumora::image::YCbCrSubsampleRatio::k420);
  I420Frames() {
    Fill(src->Y);
    Fill(src->Cb);
    Fill(src->Cr);
  }
};

void Frames(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void RGBA_lumora(benchmark::State& state, const lumora::video::Scaler& s) {
  RGBAFrames f;
  for (auto _ : state) {
    s.Scale(*f.dst, f.dst->Rect, *f.src, f.src->Rect, Op::Src, nullptr);
    benchmark::ClobberMemory();
  }
  Frames(state);
}

void RGBA_libyuv(benchmark::State& state, libyuv::FilterMode mode) {
  RGBAFrames f;
  for (auto _ : state) {
    libyuv::ARGBScale(f.src->Pix.data(), f.src->Stride, kSW, kSH, f.dst->Pix.data(), f.dst->Stride,
                      kDW, kDH, mode);
    benchmark::ClobberMemory();
  }
  Frames(state);
}

void I420_lumora(benchmark::State& state, const lumora::video::Scaler& s) {
  I420Frames f;
  rgbLikeYCbCr src(*f.src), dst(*f.dst);
  for (auto _ : state) {
    s.Scale(dst, dst.Bounds(), src, src.Bounds(), Op::Src, nullptr);
    benchmark::ClobberMemory();
  }
  Frames(state);
}

void I420_libyuv(benchmark::State& state, libyuv::FilterMode mode) {
  I420Frames f;
  for (auto _ : state) {
    libyuv::I420Scale(f.src->Y.data(), f.src->YStride, f.src->Cb.data(), f.src->CStride,
                      f.src->Cr.data(), f.src->CStride, kSW, kSH, f.dst->Y.data(), f.dst->YStride,
                      f.dst->Cb.data(), f.dst->CStride, f.dst->Cr.data(), f.dst->CStride, kDW, kDH,
                      mode);
    benchmark::ClobberMemory();
  }
  Frames(state);
}

void BM_RGBABox_lumora(benchmark::State& s) {
  RGBA_lumora(s, lumora::video::ScalerFastBoxSampling);
}
void BM_RGBABox_libyuv(benchmark::State& s) { RGBA_libyuv(s, libyuv::kFilterBox); }
void BM_RGBANone_lumora(benchmark::State& s) {
  RGBA_lumora(s, lumora::video::ScalerFastNearestNeighbor);
}
void BM_RGBANone_libyuv(benchmark::State& s) { RGBA_libyuv(s, libyuv::kFilterNone); }
void BM_I420Box_lumora(benchmark::State& s) {
  I420_lumora(s, lumora::video::ScalerFastBoxSampling);
}
void BM_I420Box_libyuv(benchmark::State& s) { I420_libyuv(s, libyuv::kFilterBox); }
void BM_I420None_lumora(benchmark::State& s) {
  I420_lumora(s, lumora::video::ScalerFastNearestNeighbor);
}
void BM_I420None_libyuv(benchmark::State& s) { I420_libyuv(s, libyuv::kFilterNone); }
void BM_RGBABiLinear_lumora(benchmark::State& s) { RGBA_lumora(s, lumora::video::ScalerBiLinear); }
void BM_RGBABiLinear_libyuv(benchmark::State& s) { RGBA_libyuv(s, libyuv::kFilterBilinear); }
void BM_RGBACatmullRom_lumora(benchmark::State& s) {
  RGBA_lumora(s, lumora::video::ScalerCatmullRom);
}

BENCHMARK(BM_RGBABox_lumora);
BENCHMARK(BM_RGBABox_libyuv);
BENCHMARK(BM_RGBANone_lumora);
BENCHMARK(BM_RGBANone_libyuv);
BENCHMARK(BM_I420Box_lumora);
BENCHMARK(BM_I420Box_libyuv);
BENCHMARK(BM_I420None_lumora);
BENCHMARK(BM_I420None_libyuv);
BENCHMARK(BM_RGBABiLinear_lumora);
BENCHMARK(BM_RGBABiLinear_libyuv);
BENCHMARK(BM_RGBACatmullRom_lumora);

}  // namespace

BENCHMARK_MAIN();
