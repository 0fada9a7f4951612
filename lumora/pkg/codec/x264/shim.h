// The native layer under the H.264 encoder: all x264 state of one encoder in one record.
//
// Three functions own the record: `enc_new` opens it, `enc_encode` turns one I420 frame into one
// encoded picture, `enc_close` releases it. Failures are reported as the negative codes below
// through the `rc` argument; nothing here throws. One thread at a time may use a record.
#pragma once

#include <stdint.h>
#include <x264.h>

#include <memory>

namespace lumora::x264 {

inline constexpr int ERR_DEFAULT_PRESET = -1;
inline constexpr int ERR_APPLY_PROFILE = -2;
inline constexpr int ERR_ALLOC_PICTURE = -3;
inline constexpr int ERR_OPEN_ENGINE = -4;
inline constexpr int ERR_ENCODE = -5;
inline constexpr int ERR_RECONFIG = -6;

struct Encoder {
  x264_t* h = nullptr;
  x264_picture_t pic_in;
  x264_picture_t pic_out;
  x264_param_t param;
  // The planes that picture allocation made for `pic_in`: each encode points `pic_in` at the
  // caller's planes, and closing puts these back before they are freed.
  x264_image_t alloc_img;
  // The next picture is encoded as an IDR picture; cleared once it is.
  bool force_idr = false;
};

// One encoded picture: `data_len` bytes at `data`, owned by x264 and valid until the next
// `enc_encode` or `enc_close` on the same record. On failure `data` is null and `data_len` is
// x264's result (0 or below).
struct Slice {
  uint8_t* data;
  int32_t data_len;
};

// Opens an encoder with x264's defaults for `preset` (a preset name or its decimal index) and
// the tune "zerolatency", then the caller's colour space, size, frame rate, key-frame interval,
// thread count (0: x264's automatic choice) and bit rates from `param` (every other field of
// `param` is ignored), average-bit-rate control, parameter sets ahead of every key frame, Annex B
// start codes, and `profile` ("high", or "baseline" for Constrained Baseline). Takes over and frees
// `preset`. Returns the record, or null with `*rc` set to the failing step's code; a failure
// leaves nothing allocated.
[[nodiscard]] Encoder* enc_new(x264_param_t param, std::unique_ptr<char[]> preset, int* rc,
                               const char* profile = "high");

// Encodes one frame of the configured size and colour space. The planes are only read, and only
// during the call: `y_stride` bytes per luma row and `c_stride` per chroma row, which may exceed
// the row width. The caller guarantees the planes hold the configured number of rows. On failure
// sets `*rc` to ERR_ENCODE. When `force_idr` is set the picture is an IDR picture.
[[nodiscard]] Slice enc_encode(Encoder* e, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                               int y_stride, int c_stride, int* rc);

// Changes the target and VBV rates of the open encoder to `kbits` kbit/s (the VBV buffer to twice
// that); x264 applies them from the next picture on. Sets `*rc` to ERR_RECONFIG when x264 refuses
// them, and the encoder then keeps its earlier rates.
void enc_set_bitrate(Encoder* e, int kbits, int* rc);

// Closes the x264 handle, frees the picture storage that `enc_new` allocated (never the caller's
// planes) and frees the record. Sets no code.
void enc_close(Encoder* e, int* rc);

}  // namespace lumora::x264
