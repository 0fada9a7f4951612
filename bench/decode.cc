// The frame decoders at camera sizes, each beside the library routine that does the same work
// into preallocated planes: libyuv's YUY2ToI422 / UYVYToI422 / SplitUVPlane for the splits, and
// libyuv's *ToI420 for the conversions an encoder would run next; TurboJPEG's decompress to
// planes for MJPEG (quality 80, 4:2:2 as cameras send it, and 4:2:0). Our decoders allocate
// their planes on every call; the references do not. YUY2 and UYVY decode to a view of the
// frame, so BM_DecodeYUY2 measures making that view. BM_ToI420 runs a decoder followed by
// video::ToI420, as a camera track's encoder reads it, beside libyuv's one-step *ToI420.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumora/pkg/frame/decoder.h"
#include "lumora/pkg/io/video/convert.h"
#include "lumora/pkg/io/video/kernels.h"

namespace {

using namespace lumora;

// Each byte follows from its index, so every run sees the same data: the low byte of i * 7 repeats
// every 256 bytes, and i >> 11 shifts the pattern by one every 2048 bytes (byte 0 is 0, byte 2048
// is 1). The span owns nothing, so the vector it points into is handed over beside it.
image::Bytes frameOf(size_t n) {
  auto v = std::make_shared<std::vector<uint8_t>>(n);
  for (size_t i = 0; i < n; ++i) (*v)[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  return {std::span<uint8_t>(*v), v};
}

// Makes the compressed input before any timing starts. Red rises from left to right, green from
// top to bottom, and blue is x ^ y, which adds fine detail. subsamp is a TJSAMP constant and goes
// to the compressor unchanged.
image::Bytes jpegOf(int w, int h, int subsamp) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = uint8_t((x ^ y) & 0xFF);
    }
  }
  tjhandle c = tjInitCompress();
  // A null buffer makes TurboJPEG allocate the output itself, so it has to go back through tjFree.
  // The bytes are copied into a vector before that.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(c, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, subsamp, 80, 0);
  tjDestroy(c);
  auto v = std::make_shared<std::vector<uint8_t>>(out, out + size);
  tjFree(out);
  return {std::span<uint8_t>(*v), v};
}

void setBytes(benchmark::State& st, size_t perFrame) {
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(perFrame));
}

// Decode is a template argument, so each decoder gets its own instantiation and is called without
// a function pointer held at run time.
template <video::ReadResult (*Decode)(image::Bytes, int, int)>
void BM_Decode(benchmark::State& st, size_t length) {
  const int w = int(st.range(0)), h = int(st.range(1));
  // length is the number of bytes per four pixels, which keeps 1.5 bytes per pixel in integers: at
  // 640x480, 6 gives 460800 bytes and 8 gives 614400.
  image::Bytes frame = frameOf(length * size_t(w) * h / 4);
  for (auto _ : st) {
    video::ReadResult r = Decode(frame, w, h);
    if (r.err) st.SkipWithError(r.err.str().c_str());
    // r is destroyed at the end of each pass, so letting go of the decoded picture is timed along
    // with making it.
    benchmark::DoNotOptimize(r.value.get());
  }
  setBytes(st, length * size_t(w) * h / 4);
}
void BM_DecodeI420(benchmark::State& st) { BM_Decode<frame::decodeI420>(st, 6); }
void BM_DecodeNV21(benchmark::State& st) { BM_Decode<frame::decodeNV21>(st, 6); }
// No pixel is read to make a view, so the reported rate is the frame size over the cost of one
// call, not a copying speed.
void BM_DecodeYUY2(benchmark::State& st) { BM_Decode<frame::decodeYUY2>(st, 8); }
void BM_DecodeUYVY(benchmark::State& st) { BM_Decode<frame::decodeUYVY>(st, 8); }

// Each build of the interleaved loop alone, splitting into 4:2:2 planes or converting to 4:2:0,
// into preallocated planes (like the libyuv references).
void BM_Interleaved(benchmark::State& st, bool to420) {
  const int w = int(st.range(0)), h = int(st.range(1));
  const auto sets = video::kernels::Available();
  // The third argument is an index into the builds this CPU can run. An index past the end reports
  // a skip and returns before the timing loop is entered.
  if (size_t(st.range(2)) >= sets.size()) {
    st.SkipWithError("CPU lacks this build");
    return;
  }
  const video::kernels::Set& k = sets[size_t(st.range(2))];
  st.SetLabel(std::string(k.name));
  image::Bytes src = frameOf(size_t(w) * h * 2);
  // ch is both the height of the chroma planes and the row count given to the kernel. For 640x480
  // it is 480 when splitting to 4:2:2 and 240 when converting to 4:2:0, where one chroma row
  // serves two luma rows.
  const int ch = to420 ? h / 2 : h;
  std::vector<uint8_t> y(size_t(w) * h), u(size_t(w / 2) * ch), v(u.size());
  for (auto _ : st) {
    (to420 ? k.packedToI420 : k.packedToI422)(y.data(), w, u.data(), v.data(), w / 2,
                                              src.span.data(), 2 * w, w, ch, false);
    // Makes the compiler treat the planes as read here, so the stores of a pass cannot be dropped
    // as unused.
    benchmark::ClobberMemory();
  }
  setBytes(st, size_t(w) * h * 2);
}
void BM_SplitYUY2(benchmark::State& st) { BM_Interleaved(st, false); }
void BM_YUY2ToI420(benchmark::State& st) { BM_Interleaved(st, true); }

struct Planes {
  std::vector<uint8_t> y, u, v;
  // v takes its size from u, so u must stay declared before v. The vectors are zero-filled here,
  // which writes to their memory once before the timed loop.
  Planes(int w, int h, int cw, int ch) : y(size_t(w) * h), u(size_t(cw) * ch), v(u.size()) {}
};

void BM_LibyuvYUY2ToI422(benchmark::State& st) {
  const int w = int(st.range(0)), h = int(st.range(1));
  image::Bytes src = frameOf(size_t(w) * h * 2);
  // 4:2:2 halves the chroma width only, so the chroma planes keep all h rows. The width has to be
  // even for w / 2 to hold a whole row.
  Planes p(w, h, w / 2, h);
  for (auto _ : st) {
    libyuv::YUY2ToI422(src.span.data(), w * 2, p.y.data(), w, p.u.data(), w / 2, p.v.data(), w / 2,
                       w, h);
    benchmark::ClobberMemory();
  }
  setBytes(st, size_t(w) * h * 2);
}

void BM_LibyuvUYVYToI422(benchmark::State& st) {
  const int w = int(st.range(0)), h = int(st.range(1));
  image::Bytes src = frameOf(size_t(w) * h * 2);
  Planes p(w, h, w / 2, h);
  for (auto _ : st) {
    libyuv::UYVYToI422(src.span.data(), w * 2, p.y.data(), w, p.u.data(), w / 2, p.v.data(), w / 2,
                       w, h);
    benchmark::ClobberMemory();
  }
  setBytes(st, size_t(w) * h * 2);
}

// NV21 as this system names it has Cb first, which is libyuv's NV12.
void BM_LibyuvSplitUVPlane(benchmark::State& st) {
  const int w = int(st.range(0)), h = int(st.range(1));
  image::Bytes src = frameOf(size_t(w) * h * 3 / 2);
  Planes p(w, h, w / 2, h / 2);
  for (auto _ : st) {
    // The chroma pairs start after the w * h luma bytes, at byte 307200 for 640x480. A row holds w
    // / 2 pairs of two bytes, so its stride is w again.
    libyuv::SplitUVPlane(src.span.data() + size_t(w) * h, w, p.u.data(), w / 2, p.v.data(), w / 2,
                         w / 2, h / 2);
    benchmark::ClobberMemory();
  }
  // Counts the whole frame although only chroma is split: 460800 bytes at 640x480, of which 153600
  // are read. The rate thus compares per frame with BM_DecodeNV21.
  setBytes(st, size_t(w) * h * 3 / 2);
}

void BM_LibyuvNV12ToI420(benchmark::State& st) {
  const int w = int(st.range(0)), h = int(st.range(1));
  image::Bytes src = frameOf(size_t(w) * h * 3 / 2);
  Planes p(w, h, w / 2, h / 2);
  for (auto _ : st) {
    // Unlike the plain split above, this also copies the luma plane.
    libyuv::NV12ToI420(src.span.data(), w, src.span.data() + size_t(w) * h, w, p.y.data(), w,
                       p.u.data(), w / 2, p.v.data(), w / 2, w, h);
    benchmark::ClobberMemory();
  }
  setBytes(st, size_t(w) * h * 3 / 2);
}

void BM_LibyuvYUY2ToI420(benchmark::State& st) {
  const int w = int(st.range(0)), h = int(st.range(1));
  image::Bytes src = frameOf(size_t(w) * h * 2);
  // The chroma planes have h / 2 rows because the conversion merges each pair of source rows into
  // one chroma row.
  Planes p(w, h, w / 2, h / 2);
  for (auto _ : st) {
    libyuv::YUY2ToI420(src.span.data(), w * 2, p.y.data(), w, p.u.data(), w / 2, p.v.data(), w / 2,
                       w, h);
    benchmark::ClobberMemory();
  }
  setBytes(st, size_t(w) * h * 2);
}

void BM_LibyuvUYVYToI420(benchmark::State& st) {
  const int w = int(st.range(0)), h = int(st.range(1));
  image::Bytes src = frameOf(size_t(w) * h * 2);
  Planes p(w, h, w / 2, h / 2);
  for (auto _ : st) {
    libyuv::UYVYToI420(src.span.data(), w * 2, p.y.data(), w, p.u.data(), w / 2, p.v.data(), w / 2,
                       w, h);
    benchmark::ClobberMemory();
  }
  setBytes(st, size_t(w) * h * 2);
}

void BM_DecodeMJPEG(benchmark::State& st) {
  const int w = int(st.range(0)), h = int(st.range(1)), subsamp = int(st.range(2));
  image::Bytes jpeg = jpegOf(w, h, subsamp);
  for (auto _ : st) {
    video::ReadResult r = frame::decodeMJPEG(jpeg, w, h);
    if (r.err) st.SkipWithError(r.err.str().c_str());
    benchmark::DoNotOptimize(r.value.get());
  }
  st.SetLabel(subsamp == TJSAMP_422 ? "4:2:2" : "4:2:0");
  // The bytes counted are the compressed ones, so this rate compares with BM_TurboJPEGToYUVPlanes
  // on the same picture but not with the raw formats.
  setBytes(st, jpeg.span.size());
}

void BM_TurboJPEGToYUVPlanes(benchmark::State& st) {
  const int w = int(st.range(0)), h = int(st.range(1)), subsamp = int(st.range(2));
  image::Bytes jpeg = jpegOf(w, h, subsamp);
  // One handle serves all passes, so setting up the decompressor stays out of the timing.
  tjhandle d = tjInitDecompress();
  // Component 1 is the first chroma plane, and the second has the same size. At 640x480 this gives
  // 320x480 for 4:2:2 and 320x240 for 4:2:0.
  const int cw = tjPlaneWidth(1, w, subsamp), ch = tjPlaneHeight(1, h, subsamp);
  Planes p(w, h, cw, ch);
  unsigned char* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
  int strides[3] = {w, cw, cw};
  for (auto _ : st) {
    if (tjDecompressToYUVPlanes(d, jpeg.span.data(), jpeg.span.size(), planes, w, strides, h, 0) !=
        0) {
      st.SkipWithError(tjGetErrorStr2(d));
    }
    benchmark::ClobberMemory();
  }
  tjDestroy(d);
  st.SetLabel(subsamp == TJSAMP_422 ? "4:2:2" : "4:2:0");
  setBytes(st, jpeg.span.size());
}

// A reader that decodes the same raw frame on every read, under ToI420.
template <video::ReadResult (*Decode)(image::Bytes, int, int)>
void BM_ToI420(benchmark::State& st, size_t length) {
  const int w = int(st.range(0)), h = int(st.range(1));
  image::Bytes frame = frameOf(length * size_t(w) * h / 4);
  // The lambda holds frame, w and h by reference, so they must outlive r. It decodes anew on each
  // call, which puts the decoder inside the timed Read.
  video::ReaderPtr r = video::ToI420(video::NewReaderFunc([&] { return Decode(frame, w, h); }));
  for (auto _ : st) {
    video::ReadResult got = r->Read();
    if (got.err) st.SkipWithError(got.err.str().c_str());
    benchmark::DoNotOptimize(got.value.get());
    // Comes after the last use of got.value, and runs on a failed read too.
    got.release();
  }
  setBytes(st, length * size_t(w) * h / 4);
}
void BM_ToI420FromI420(benchmark::State& st) { BM_ToI420<frame::decodeI420>(st, 6); }
void BM_ToI420FromNV21(benchmark::State& st) { BM_ToI420<frame::decodeNV21>(st, 6); }
void BM_ToI420FromYUY2(benchmark::State& st) { BM_ToI420<frame::decodeYUY2>(st, 8); }
void BM_ToI420FromUYVY(benchmark::State& st) { BM_ToI420<frame::decodeUYVY>(st, 8); }

void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1920, 1080}); }
// The third argument picks a kernel build. Indices 0 to 2 are registered on every machine, and
// BM_Interleaved skips those the CPU does not offer.
void splitSizes(benchmark::internal::Benchmark* b) {
  for (int64_t i = 0; i < 3; ++i) {
    b->Args({640, 480, i})->Args({1920, 1080, i});
  }
}
// The third argument is the TJSAMP constant that jpegOf compresses with, giving four runs per
// benchmark.
void jpegSizes(benchmark::internal::Benchmark* b) {
  for (int s : {TJSAMP_422, TJSAMP_420}) b->Args({640, 480, s})->Args({1920, 1080, s});
}

BENCHMARK(BM_DecodeI420)->Apply(sizes);
BENCHMARK(BM_DecodeNV21)->Apply(sizes);
BENCHMARK(BM_LibyuvSplitUVPlane)->Apply(sizes);
BENCHMARK(BM_LibyuvNV12ToI420)->Apply(sizes);
BENCHMARK(BM_DecodeYUY2)->Apply(sizes);
BENCHMARK(BM_SplitYUY2)->Apply(splitSizes);
BENCHMARK(BM_YUY2ToI420)->Apply(splitSizes);
BENCHMARK(BM_LibyuvYUY2ToI422)->Apply(sizes);
BENCHMARK(BM_LibyuvYUY2ToI420)->Apply(sizes);
BENCHMARK(BM_DecodeUYVY)->Apply(sizes);
BENCHMARK(BM_LibyuvUYVYToI422)->Apply(sizes);
BENCHMARK(BM_LibyuvUYVYToI420)->Apply(sizes);
BENCHMARK(BM_ToI420FromI420)->Apply(sizes);
BENCHMARK(BM_ToI420FromNV21)->Apply(sizes);
BENCHMARK(BM_ToI420FromYUY2)->Apply(sizes);
BENCHMARK(BM_ToI420FromUYVY)->Apply(sizes);
BENCHMARK(BM_DecodeMJPEG)->Apply(jpegSizes);
BENCHMARK(BM_TurboJPEGToYUVPlanes)->Apply(jpegSizes);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which needs external linkage.
BENCHMARK_MAIN();
