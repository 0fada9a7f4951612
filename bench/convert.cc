// The colour kernels and ToI420 beside the libyuv routines that do the same work, and the cost of
// a broadcaster Read. Pairs are named <work>/lumora/<size> and <work>/libyuv/<size>; compare
// their bytes_per_second (scripts: run with --benchmark_format=json).
//
// libyuv names formats by little-endian words: our byte order R, G, B, A is its "ABGR".
#include "lumora/pkg/io/video/convert.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <any>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/broadcast.h"
#include "lumora/pkg/io/video/kernels.h"

namespace {

using lumora::video::ImagePtr;

std::vector<uint8_t> Random(size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct Planes {
  int w, h;
  std::vector<uint8_t> y, cb, cr, rgba, ocb, ocr, oy, orgba;
  explicit Planes(const benchmark::State& state)
      : w(static_cast<int>(state.range(0))),
        h(static_cast<int>(state.range(1))),
        y(Random(size_t(w) * h)),
        cb(Random(size_t(w) * h)),
        cr(Random(size_t(w) * h)),
        rgba(Random(size_t(w) * h * 4)),
        ocb(size_t(w) * h),
        ocr(size_t(w) * h),
        oy(size_t(w) * h),
        orgba(size_t(w) * h * 4) {}
};

void SetBytes(benchmark::State& state, size_t perFrame) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perFrame));
}

// Chroma reduction only: libyuv skips the Y plane when its destination is null.
void BM_I444ToI420_lumora(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    lumora::video::i444ToI420(p.ocb.data(), p.ocr.data(), p.w / 2, p.cb.data(), p.cr.data(), p.w,
                              p.w / 2, p.h / 2);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h * 2);
}
void BM_I444ToI420_libyuv(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    libyuv::I444ToI420(p.y.data(), p.w, p.cb.data(), p.w, p.cr.data(), p.w, nullptr, 0,
                       p.ocb.data(), p.w / 2, p.ocr.data(), p.w / 2, p.w, p.h);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h * 2);
}

void BM_I422ToI420_lumora(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    lumora::video::i422ToI420(p.ocb.data(), p.ocr.data(), p.w / 2, p.cb.data(), p.cr.data(),
                              p.w / 2, p.w / 2, p.h / 2);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h);
}
void BM_I422ToI420_libyuv(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    libyuv::I422ToI420(p.y.data(), p.w, p.cb.data(), p.w / 2, p.cr.data(), p.w / 2, nullptr, 0,
                       p.ocb.data(), p.w / 2, p.ocr.data(), p.w / 2, p.w, p.h);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h);
}

void BM_RGBAToI444_lumora(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    lumora::video::rgbaToI444(p.oy.data(), p.ocb.data(), p.ocr.data(), p.w, p.w, p.rgba.data(),
                              4 * p.w, p.w, p.h);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h * 4);
}
// libyuv has no full-range 4:4:4 output from RGB: ARGBToI444 is the same work with the
// limited-range matrix, ABGRToJ422 the full-range matrix with half the chroma.
void BM_RGBAToI444_libyuvI444(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    libyuv::ARGBToI444(p.rgba.data(), 4 * p.w, p.oy.data(), p.w, p.ocb.data(), p.w, p.ocr.data(),
                       p.w, p.w, p.h);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h * 4);
}
void BM_RGBAToI444_libyuvJ422(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    libyuv::ABGRToJ422(p.rgba.data(), 4 * p.w, p.oy.data(), p.w, p.ocb.data(), p.w / 2,
                       p.ocr.data(), p.w / 2, p.w, p.h);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h * 4);
}

// The one-pass loop under ToI420 from RGBA alone, into preallocated planes.
void BM_RGBAToI420_lumora(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    lumora::video::rgbaToI420(p.oy.data(), p.w, p.ocb.data(), p.ocr.data(), p.w / 2, p.rgba.data(),
                              4 * p.w, p.w / 2, p.h / 2);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h * 4);
}
void BM_RGBAToI420_libyuvI420(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    libyuv::ARGBToI420(p.rgba.data(), 4 * p.w, p.oy.data(), p.w, p.ocb.data(), p.w / 2,
                       p.ocr.data(), p.w / 2, p.w, p.h);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h * 4);
}

void BM_I444ToRGBA_lumora(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    lumora::video::i444ToRGBA(p.orgba.data(), 4 * p.w, p.y.data(), p.cb.data(), p.cr.data(), p.w,
                              p.w, p.w, p.h);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h * 4);
}
void BM_I444ToRGBA_libyuv(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    libyuv::J444ToABGR(p.y.data(), p.w, p.cb.data(), p.w, p.cr.data(), p.w, p.orgba.data(), 4 * p.w,
                       p.w, p.h);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h * 4);
}

// ToI420 over a frame that a reader hands out again and again (as a broadcaster does).
lumora::video::ReaderPtr Repeat(ImagePtr img) {
  return lumora::video::NewReaderFunc([img] { return lumora::video::ReadResult{img, {}, {}}; });
}

void BM_ToI420From422_lumora(benchmark::State& state) {
  Planes p(state);
  auto img = lumora::image::NewYCbCr(lumora::image::Rect(0, 0, p.w, p.h),
                                     lumora::image::YCbCrSubsampleRatio::k422);
  std::memcpy(img->Cb.data(), p.cb.data(), img->Cb.size());
  std::memcpy(img->Cr.data(), p.cr.data(), img->Cr.size());
  lumora::video::ReaderPtr r = lumora::video::ToI420(Repeat(img));
  for (auto _ : state) {
    auto res = r->Read();
    benchmark::DoNotOptimize(res.value);
  }
  SetBytes(state, size_t(p.w) * p.h);
}
void BM_ToI420From422_libyuv(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    libyuv::I422ToI420(p.y.data(), p.w, p.cb.data(), p.w / 2, p.cr.data(), p.w / 2, nullptr, 0,
                       p.ocb.data(), p.w / 2, p.ocr.data(), p.w / 2, p.w, p.h);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h);
}

void BM_ToI420FromRGBA_lumora(benchmark::State& state) {
  Planes p(state);
  auto img = lumora::image::NewRGBA(lumora::image::Rect(0, 0, p.w, p.h));
  std::memcpy(img->Pix.data(), p.rgba.data(), img->Pix.size());
  lumora::video::ReaderPtr r = lumora::video::ToI420(Repeat(img));
  for (auto _ : state) {
    auto res = r->Read();
    benchmark::DoNotOptimize(res.value);
  }
  SetBytes(state, size_t(p.w) * p.h * 4);
}
// The full-range RGB to 4:2:0 routine: the same result shape, computed in one pass.
void BM_ToI420FromRGBA_libyuv(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    libyuv::ABGRToJ420(p.rgba.data(), 4 * p.w, p.oy.data(), p.w, p.ocb.data(), p.w / 2,
                       p.ocr.data(), p.w / 2, p.w, p.h);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h * 4);
}

// The limited-range RGB to 4:2:0 routine: other coefficients, the same amount of work per pixel.
// Both libyuv routines convert each 2x2 block's average colour, where ours (by its definition)
// averages the four pixels' converted chroma: three conversions per pixel against one and a
// half.
void BM_ToI420FromRGBA_libyuvI420(benchmark::State& state) {
  Planes p(state);
  for (auto _ : state) {
    libyuv::ARGBToI420(p.rgba.data(), 4 * p.w, p.oy.data(), p.w, p.ocb.data(), p.w / 2,
                       p.ocr.data(), p.w / 2, p.w, p.h);
    benchmark::ClobberMemory();
  }
  SetBytes(state, size_t(p.w) * p.h * 4);
}

#define SIZES Args({640, 480})->Args({1920, 1080})
BENCHMARK(BM_I444ToI420_lumora)->SIZES;
BENCHMARK(BM_I444ToI420_libyuv)->SIZES;
BENCHMARK(BM_I422ToI420_lumora)->SIZES;
BENCHMARK(BM_I422ToI420_libyuv)->SIZES;
BENCHMARK(BM_RGBAToI444_lumora)->SIZES;
BENCHMARK(BM_RGBAToI444_libyuvI444)->SIZES;
BENCHMARK(BM_RGBAToI444_libyuvJ422)->SIZES;
BENCHMARK(BM_RGBAToI420_lumora)->SIZES;
BENCHMARK(BM_RGBAToI420_libyuvI420)->SIZES;
BENCHMARK(BM_I444ToRGBA_lumora)->SIZES;
BENCHMARK(BM_I444ToRGBA_libyuv)->SIZES;
BENCHMARK(BM_ToI420From422_lumora)->SIZES;
BENCHMARK(BM_ToI420From422_libyuv)->SIZES;
BENCHMARK(BM_ToI420FromRGBA_lumora)->SIZES;
BENCHMARK(BM_ToI420FromRGBA_libyuv)->SIZES;
BENCHMARK(BM_ToI420FromRGBA_libyuvI420)->SIZES;

// Readers of one broadcaster taking turns on one thread: every round produces one item and hands
// it to each reader. Reported per Read; the cost of one more reader is the difference between
// rounds.
void BM_BroadcasterRead(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto value = std::make_shared<int>(1);
  auto source = lumora::io::NewReaderFunc([value] {
    return lumora::io::ReadResult{lumora::io::Value{value}, {}, {}};
  });
  auto b = lumora::io::NewBroadcaster(source);
  std::vector<lumora::io::ReaderPtr> readers;
  for (int i = 0; i < n; ++i) readers.push_back(b->NewReader(nullptr));
  for (auto _ : state) {
    for (auto& r : readers) {
      auto res = r->Read();
      benchmark::DoNotOptimize(res.value);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ns_per_read"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BroadcasterRead)->Arg(1)->Arg(2)->Arg(3)->Arg(8)->Arg(9);

}  // namespace

BENCHMARK_MAIN();
