// Raw-audio decoders: raw bytes of one layout and byte order into a chunk.
//
// A `Decoder` turns a block of raw bytes, with its byte order and channel count, into a new
// `Audio` chunk; a `DecoderBuilder` makes a decoder together with the `Format` it reads. The four
// raw layouts ("Int16Interleaved", "Int16NonInterleaved", "Float32Interleaved",
// "Float32NonInterleaved") are registered at start-up, before `main`, by every program that links
// this package; `LookupDecoder` finds them by their format text.
//
// Raw layouts: interleaved bytes are frames of one sample per channel in channel order;
// non-interleaved bytes are one block per channel, channel 0 first, each `Len` samples long.
// Decoded chunks never carry a sampling rate (`SamplingRate` 0); whoever knows it sets it.
//
// Errors: a channel count below 1, above `maxChannels`, or a byte length that is not a whole
// number of frames is refused before anything is allocated. The registry is safe to use from any
// thread and from start-up code.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/pkg/wave/audio.h"

namespace lumora::wave {

// The order of the bytes of one sample in raw input.
enum class ByteOrder { LittleEndian, BigEndian };

// The byte order of this machine.
inline constexpr ByteOrder hostEndian =
    std::endian::native == std::endian::big ? ByteOrder::BigEndian : ByteOrder::LittleEndian;

// Reads an unsigned integer of 2 or 4 bytes from `b` in the given order.
[[nodiscard]] uint16_t Uint16(ByteOrder order, std::span<const uint8_t, 2> b);
[[nodiscard]] uint32_t Uint32(ByteOrder order, std::span<const uint8_t, 4> b);

// The most channels a decoder accepts (as many as common containers can describe). It bounds
// what an empty chunk can make a decoder allocate.
inline constexpr int64_t maxChannels = 65535;

class Format {
 public:
  virtual ~Format() = default;
  [[nodiscard]] virtual std::string String() const = 0;
};

// A raw sample layout. Its text is "Int" or "Float", the sample size in bits, then "Interleaved"
// or "NonInterleaved", as one word: "Int16Interleaved", "Float32NonInterleaved".
class RawFormat final : public Format {
 public:
  RawFormat(int64_t sampleSize, bool isFloat, bool interleaved)
      : SampleSize(sampleSize), IsFloat(isFloat), Interleaved(interleaved) {}

  int64_t SampleSize;  // bytes per sample
  bool IsFloat;        // 32-bit floats rather than signed integers
  bool Interleaved;    // channels alternate sample by sample

  [[nodiscard]] std::string String() const override;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // A new chunk of `channels` channels from `chunk` read in `endian` order, or an error; the
  // bytes are not kept.
  [[nodiscard]] virtual Expected<AudioPtr> Decode(ByteOrder endian, std::span<const uint8_t> chunk,
                                                  int64_t channels) const = 0;
};
using DecoderPtr = std::shared_ptr<const Decoder>;

// A plain function as a Decoder.
class DecoderFunc final : public Decoder {
 public:
  using Fn = std::function<Expected<AudioPtr>(ByteOrder, std::span<const uint8_t>, int64_t)>;
  explicit DecoderFunc(Fn fn) : fn_(std::move(fn)) {}
  [[nodiscard]] Expected<AudioPtr> Decode(ByteOrder endian, std::span<const uint8_t> chunk,
                                          int64_t channels) const override {
    return fn_(endian, chunk, channels);
  }

 private:
  Fn fn_;
};

// A decoder and the format it reads.
struct DecoderAndFormat {
  DecoderPtr decoder;
  std::shared_ptr<const Format> format;
};

class DecoderBuilder {
 public:
  virtual ~DecoderBuilder() = default;
  [[nodiscard]] virtual DecoderAndFormat NewDecoder() const = 0;
};

// A plain function as a DecoderBuilder.
class DecoderBuilderFunc final : public DecoderBuilder {
 public:
  explicit DecoderBuilderFunc(std::function<DecoderAndFormat()> fn) : fn_(std::move(fn)) {}
  [[nodiscard]] DecoderAndFormat NewDecoder() const override { return fn_(); }

 private:
  std::function<DecoderAndFormat()> fn_;
};

// Calls `builder.NewDecoder()` once and enters the decoder under its format's text. A text that is
// already registered fails with "<text> has already been registered" and keeps the first decoder.
[[nodiscard]] Error RegisterDecoder(const DecoderBuilder& builder);

// The decoder registered under `format`, or the error "<format> has not been registered".
[[nodiscard]] Expected<DecoderPtr> LookupDecoder(std::string_view format);

// The builders of the four raw layouts (the ones registered at start-up). Each `NewDecoder` makes
// a fresh RawFormat and a decoder bound to it.
[[nodiscard]] const DecoderBuilder& Int16InterleavedDecoderBuilder();
[[nodiscard]] const DecoderBuilder& Int16NonInterleavedDecoderBuilder();
[[nodiscard]] const DecoderBuilder& Float32InterleavedDecoderBuilder();
[[nodiscard]] const DecoderBuilder& Float32NonInterleavedDecoderBuilder();

// Validates a raw chunk of `channels` channels of `sampleSize`-byte samples and returns its
// ChunkInfo (SamplingRate 0). Errors: "channels has to be greater than 0", "channels has to be at
// most 65535", "sample size has to be greater than 0", and, when the length is not a whole number
// of frames, "expected chunk to have a length of <next multiple>, but got <length>".
[[nodiscard]] Expected<ChunkInfo> calculateChunkInfo(std::span<const uint8_t> chunk,
                                                     int64_t channels, int64_t sampleSize);

}  // namespace lumora::wave
