#include "lumora/pkg/io/audio/buffer.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "lumora/base/expected.h"
#include "lumora/pkg/wave/audio.h"

namespace lumora::audio {
namespace {

// The most values reserved up front for the buffer (4 MiB of floats).
constexpr size_t kMaxReserve = size_t{1} << 20;

// Samples received but not yet handed out: an Int16Interleaved or Float32Interleaved chunk whose
// Len counts the buffered samples per channel. Shared by every reader of one transform.
struct rechunker {
  int64_t nSamples = 0;
  AudioPtr inBuff;
};

// len × channels, or an error when that many values cannot be held.
Expected<size_t> valuesOf(int64_t len, int64_t channels) {
  int64_t n = 0;
  if (__builtin_mul_overflow(len, channels, &n)) {
    return Unexpected(Errorf("a chunk of {} samples of {} channels is too large", len, channels));
  }
  return static_cast<size_t>(n);
}

// Hands out the front nSamples of `buf`.
template <typename Layout>
AudioPtr takeFront(Layout& buf, int64_t nSamples) {
  const auto n = static_cast<size_t>(nSamples * buf.Size.Channels);
  auto out = std::make_shared<Layout>();
  out->Size = {
      .Len = nSamples, .Channels = buf.Size.Channels, .SamplingRate = buf.Size.SamplingRate};
  out->Data.assign(buf.Data.begin(), buf.Data.begin() + static_cast<std::ptrdiff_t>(n));
  buf.Data.erase(buf.Data.begin(), buf.Data.begin() + static_cast<std::ptrdiff_t>(n));
  buf.Size.Len -= nSamples;
  return out;
}

// Appends the samples of `chunk` (the Len × Channels values that At can read) to the buffer,
// first replacing the buffer when it holds another layout or channel count.
template <typename Layout>
Error append(rechunker& s, const Layout& chunk) {
  const wave::ChunkInfo& size = chunk.Size;
  if (size.Channels < 1) return NewError("channels has to be greater than 0");
  if (size.Len < 0) return Errorf("chunk length has to be at least 0, got {}", size.Len);
  Expected<size_t> n = valuesOf(size.Len, size.Channels);
  if (!n) return n.error();
  if (chunk.Data.size() < *n) {
    return Errorf("chunk holds {} values, fewer than its {} samples of {} channels",
                  chunk.Data.size(), size.Len, size.Channels);
  }
  auto* buf = dynamic_cast<Layout*>(s.inBuff.get());
  if (buf == nullptr || buf->Size.Channels != size.Channels) {
    Expected<size_t> reserve = valuesOf(s.nSamples, size.Channels);
    if (!reserve) return reserve.error();
    auto fresh = std::make_shared<Layout>();
    fresh->Size = {.Len = 0, .Channels = size.Channels, .SamplingRate = size.SamplingRate};
    // Room for one output chunk, within reason: a larger one grows by appending.
    fresh->Data.reserve(std::min<size_t>(*reserve, kMaxReserve));
    buf = fresh.get();
    s.inBuff = std::move(fresh);
  }
  buf->Data.insert(buf->Data.end(), chunk.Data.begin(),
                   chunk.Data.begin() + static_cast<std::ptrdiff_t>(*n));
  buf->Size.Len += size.Len;
  return {};
}

ReadResult readRechunked(rechunker& s, Reader& source) {
  if (s.nSamples < 0) {
    return {nullptr, NoRelease,
            Errorf("samples per chunk have to be at least 0, got {}", s.nSamples)};
  }
  for (;;) {
    if (s.inBuff != nullptr && s.inBuff->ChunkInfo().Len >= s.nSamples) {
      if (auto* b = dynamic_cast<wave::Int16Interleaved*>(s.inBuff.get())) {
        return {takeFront(*b, s.nSamples), NoRelease, {}};
      }
      return {
          takeFront(dynamic_cast<wave::Float32Interleaved&>(*s.inBuff), s.nSamples), NoRelease, {}};
    }
    ReadResult r = source.Read();
    if (r.err) return {nullptr, NoRelease, std::move(r.err)};
    Error err = errUnsupportedAudioFormat;
    if (const auto* c = dynamic_cast<const wave::Int16Interleaved*>(r.value.get())) {
      err = append(s, *c);
    } else if (const auto* c = dynamic_cast<const wave::Float32Interleaved*>(r.value.get())) {
      err = append(s, *c);
    }
    // The samples are copied (or refused): the source's chunk is no longer needed.
    if (r.release) r.release();
    if (err) return {nullptr, NoRelease, std::move(err)};
  }
}

}  // namespace

TransformFunc NewBuffer(int64_t nSamples) {
  auto state = std::make_shared<rechunker>();
  state->nSamples = nSamples;
  return [state](ReaderPtr source) -> ReaderPtr {
    return NewReaderFunc(
        [state, source = std::move(source)] { return readRechunked(*state, *source); });
  };
}

}  // namespace lumora::audio
