/*
 * Turns the payloads of one unit into views and hands them on through a chain of defaults:
 * EachPayloadRun draws on EachPayloadView, that on PayloadViews, and that on Payload. A subclass
 * that overrides one link therefore changes what the links built on it deliver. Payload bytes are
 * written out by one copy routine, chosen once per process.
 */
#include "lumora/rtp/payloader.h"

#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lumora/base/cpu.h"

namespace lumora::rtp {
namespace internal {
namespace {

using copyFunc = void (*)(uint8_t*, const uint8_t*, size_t);

void copyPlain(uint8_t* dst, const uint8_t* src, size_t n) { std::memcpy(dst, src, n); }

#if defined(__x86_64__)
// Four vectors at a time, then one, then the last 32 bytes again (overlapping what was written,
// with the same bytes).
LUMORA_TARGET_AVX2 void copyAVX2(uint8_t* dst, const uint8_t* src, size_t n) {
  // The tail step below reaches back 32 bytes from the end, which for a shorter input would lie
  // before both buffers.
  if (n < 32) {
    std::memcpy(dst, src, n);
    return;
  }
  const auto* s = reinterpret_cast<const __m256i*>(src);
  auto* d = reinterpret_cast<__m256i*>(dst);
  const size_t whole = n / 32;
  size_t i = 0;
  // For n = 200, whole is 6: this loop copies bytes 0 to 127, the next one 128 to 191, and the
  // tail step 168 to 199.
  for (; i + 4 <= whole; i += 4) {
    const __m256i a = _mm256_loadu_si256(s + i);
    const __m256i b = _mm256_loadu_si256(s + i + 1);
    const __m256i c = _mm256_loadu_si256(s + i + 2);
    const __m256i e = _mm256_loadu_si256(s + i + 3);
    _mm256_storeu_si256(d + i, a);
    _mm256_storeu_si256(d + i + 1, b);
    _mm256_storeu_si256(d + i + 2, c);
    _mm256_storeu_si256(d + i + 3, e);
  }
  for (; i < whole; ++i) _mm256_storeu_si256(d + i, _mm256_loadu_si256(s + i));
  if (n % 32 != 0) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n - 32),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + n - 32)));
  }
}
#endif

}  // namespace

void copyPayloadBytes(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__)
  static const copyFunc copy = base::CpuHasAVX2() ? copyAVX2 : copyPlain;
#else
  static const copyFunc copy = copyPlain;
#endif
  copy(dst, src, n);
}

}  // namespace internal

std::vector<uint8_t> PayloadView::Bytes() const {
  std::vector<uint8_t> out(size());
  if (!out.empty()) CopyTo(out.data());
  return out;
}

std::vector<PayloadView> Payloader::PayloadViews(int mtu, SharedBytes unit) {
  std::vector<PayloadView> views;
  if (unit == nullptr) return views;
  // The views point into these inner vectors, so the vectors must stay unchanged from here on; one
  // view that is kept holds the payloads of the whole unit.
  auto owned = std::make_shared<std::vector<std::vector<uint8_t>>>(Payload(mtu, *unit));
  views.reserve(owned->size());
  for (const std::vector<uint8_t>& p : *owned) {
    PayloadView& v = views.emplace_back();
    v.Body = p;
    v.Owner = owned;
  }
  return views;
}

void Payloader::EachPayloadView(int mtu, const SharedBytes& unit, PayloadViewSink& sink) {
  for (PayloadView& v : PayloadViews(mtu, unit)) sink(std::move(v));
}

void Payloader::EachPayloadRun(int mtu, const SharedBytes& unit, PayloadRunSink& sink) {
  struct gather final : PayloadViewSink {
    PayloadRuns runs;
    explicit gather(PayloadRunSink& s) : runs(s) {}
    void operator()(PayloadView&& v) override { runs.Next() = std::move(v); }
  } g(sink);
  EachPayloadView(mtu, unit, g);
  // Must follow the last view, as only End passes last = true: 9 views leave here as one run, 10
  // as a run of 8 and then 2.
  g.runs.End();
}

}  // namespace lumora::rtp
