// Feeds arbitrary bytes to the four raw decoders.
//
// Input: byte 0 picks the decoder (bits 0-1) and the byte order (bit 2); bytes 1-2 are the
// channel count as a signed 16-bit little-endian number; the rest is the raw chunk. A decoded
// chunk must cover exactly the input, agree sample by sample with reading the bytes one at a
// time, and survive a copy through a Buffer; a refused chunk must say why.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "lumora/pkg/wave/buffer.h"
#include "lumora/pkg/wave/decoder.h"

namespace {

using namespace lumora;
using namespace lumora::wave;

void check(bool ok) {
  if (!ok) std::abort();
}

bool knownError(std::string_view msg) {
  return msg == "channels has to be greater than 0" || msg == "channels has to be at most 65535" ||
         msg.starts_with("expected chunk to have a length of ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const DecoderBuilder* builders[] = {
      &Int16InterleavedDecoderBuilder(), &Int16NonInterleavedDecoderBuilder(),
      &Float32InterleavedDecoderBuilder(), &Float32NonInterleavedDecoderBuilder()};
  const DecoderAndFormat df = builders[data[0] & 3]->NewDecoder();
  const auto& format = static_cast<const RawFormat&>(*df.format);
  const ByteOrder order = (data[0] & 4) != 0 ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
  const int64_t channels = static_cast<int16_t>(data[1] | (data[2] << 8));
  const std::span<const uint8_t> raw(data + 3, size - 3);

  Expected<AudioPtr> got = df.decoder->Decode(order, raw, channels);
  if (!got) {
    check(knownError(got.error().message()));
    return 0;
  }
  const Audio& a = **got;
  const ChunkInfo info = a.ChunkInfo();
  const auto ss = static_cast<size_t>(format.SampleSize);
  check(info.Channels == channels && info.SamplingRate == 0 &&
        static_cast<size_t>(info.Len * info.Channels) * ss == raw.size());

  Buffer copy;
  copy.StoreCopy(&a);
  const AudioPtr c = copy.Load();
  check(c->ChunkInfo() == info);
  for (int64_t i = 0; i < info.Len; ++i) {
    for (int64_t ch = 0; ch < info.Channels; ++ch) {
      const size_t at = format.Interleaved ? static_cast<size_t>(i * info.Channels + ch) * ss
                                           : static_cast<size_t>(ch * info.Len + i) * ss;
      const Sample s = a.At(i, ch);
      check(c->At(i, ch) == s || s.As<Float32Sample>() != nullptr);  // NaN != NaN
      if (format.IsFloat) {
        const uint32_t want = Uint32(order, raw.subspan(at).first<4>());
        check(std::bit_cast<uint32_t>(s.As<Float32Sample>()->value) == want);
        check(std::bit_cast<uint32_t>(c->At(i, ch).As<Float32Sample>()->value) == want);
      } else {
        check(s.As<Int16Sample>()->value ==
              static_cast<int16_t>(Uint16(order, raw.subspan(at).first<2>())));
      }
      (void)s.Int();
      (void)Int16SampleFormat().Convert(s).Int();
      (void)Float32SampleFormat().Convert(s).Int();
    }
  }
  return 0;
}
