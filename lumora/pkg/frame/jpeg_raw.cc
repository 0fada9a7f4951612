/*
 * Decodes a JPEG held in memory into planes at the sampling it was stored with, so neither chroma
 * upsampling nor colour conversion takes place. The work runs in a fixed order, ReadHeader, Start,
 * ReadRaw, on one Decompress object that carries the libjpeg state and the error texts. Each step
 * sets its own jump point, and a fatal library error returns there and makes the step give false,
 * with the text in err.error. Warnings do not stop a step; they are collected in the error manager
 * and judged once the rows have been read.
 */
#include "lumora/pkg/frame/jpeg_raw.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <cstring>
#include <memory>

#include "lumora/pkg/frame/planes.h"
#include "lumora/pkg/image/gray.h"
#include "lumora/pkg/image/ycbcr.h"

namespace lumora::frame::internal {
namespace {

using image::YCbCrSubsampleRatio;

// Each scan of a progressive JPEG may cover the whole picture, so a small file with very many
// scans could take a long time to decode; this bounds that time.
constexpr int kMaxScans = 500;

// The error manager: errors jump back with their text; warnings that leave samples undecoded are
// counted, the first one's text kept.
struct ErrorManager {
  // Must stay the first member: the callbacks get a jpeg_error_mgr pointer and cast it to
  // ErrorManager, which is valid only while both share one address.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char error[JMSG_LENGTH_MAX] = {};
  char damage[JMSG_LENGTH_MAX] = {};
  int damaged = 0;
};

// A code that is not listed counts as damage, so a warning this list does not know makes the
// picture refused rather than accepted.
bool Recoverable(int code) {
  switch (code) {
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
      return true;
    default:
      return false;
  }
}

// The library's default handler ends the process, and a handler may not return to libjpeg, hence
// the jump. The target must be a function still running, so each libjpeg call that can fail
// belongs in a step with its own setjmp.
[[noreturn]] void onError(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorManager*>(c->err);
  (*c->err->format_message)(c, e->error);
  std::longjmp(e->jump, 1);
}

// Replaces the library's handler, so nothing is printed and libjpeg's own num_warnings is not
// advanced; damaged is the count to rely on.
void onMessage(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace messages
  auto* e = reinterpret_cast<ErrorManager*>(c->err);
  if (Recoverable(c->err->msg_code)) return;
  if (e->damaged++ == 0) (*c->err->format_message)(c, e->damage);
}

void onProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  // Scan 500 still passes and scan 501 jumps. The text goes into the same buffer as a library
  // error, so callers need no separate case.
  if (d->input_scan_number > kMaxScans) {
    auto* e = reinterpret_cast<ErrorManager*>(c->err);
    std::snprintf(e->error, sizeof e->error, "JPEG has more than %d scans", kMaxScans);
    std::longjmp(e->jump, 1);
  }
}

// One decompressor with its error manager; destroyed on every path.
struct Decompress {
  jpeg_decompress_struct d{};
  ErrorManager err{};
  jpeg_progress_mgr progress{};

  Decompress() {
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = onError;
    err.pub.emit_message = onMessage;
    progress.progress_monitor = onProgress;
  }
  // Also correct if creation failed early: d starts zeroed, and jpeg_destroy_decompress does
  // nothing while its memory manager is null.
  ~Decompress() { jpeg_destroy_decompress(&d); }
  // A copy would keep d.err and d.progress pointing into the source object.
  Decompress(const Decompress&) = delete;
  Decompress& operator=(const Decompress&) = delete;
};

// The steps that may jump hold no object with a destructor.
bool ReadHeader(Decompress* x, const uint8_t* data, size_t size) {
  if (setjmp(x->err.jump) != 0) return false;
  jpeg_create_decompress(&x->d);
  // Set after jpeg_create_decompress, which clears the struct and keeps the err pointer; set
  // earlier, the scan limit would be lost.
  x->d.progress = &x->progress;
  // The bytes are borrowed, not copied, and must outlive the later steps. Empty input is reported
  // by libjpeg as an error and arrives through the jump.
  jpeg_mem_src(&x->d, data, static_cast<unsigned long>(size));
  (void)jpeg_read_header(&x->d, TRUE);
  return true;
}

// Both settings are read by jpeg_start_decompress, so they come after the header and before that
// call. For a multi-scan JPEG the call already reads all the scans, so the scan limit can strike
// here.
bool Start(Decompress* x) {
  if (setjmp(x->err.jump) != 0) return false;
  x->d.raw_data_out = TRUE;
  x->d.out_color_space = x->d.jpeg_color_space;
  (void)jpeg_start_decompress(&x->d);
  return true;
}

struct Plane {
  uint8_t* data;
  size_t stride;
};

// True means only that no fatal error occurred. The caller still has to check the damage count and
// whether output_scanline reached the height.
bool ReadRaw(Decompress* x, const Plane* planes) {
  if (setjmp(x->err.jump) != 0) return false;
  jpeg_decompress_struct& d = x->d;
  // Sampling factors go up to 4, so one component needs at most 4 * 8 = 32 row pointers per call.
  JSAMPROW rows[3][4 * DCTSIZE];
  JSAMPARRAY arrays[3] = {rows[0], rows[1], rows[2]};
  for (JDIMENSION imcu = 0; d.output_scanline < d.output_height; ++imcu) {
    for (int c = 0; c < d.num_components; ++c) {
      const int v = d.comp_info[c].v_samp_factor;
      for (int r = 0; r < v * DCTSIZE; ++r) {
        // With 4:2:0, row 3 of the second pass (imcu 1) is luma row 1*2*8+3 = 19 but chroma row
        // 1*1*8+3 = 11.
        rows[c][r] = planes[c].data + (size_t{imcu} * v * DCTSIZE + r) * planes[c].stride;
      }
    }
    // One call yields one row of MCUs and moves output_scanline by that many lines, possibly past
    // the height: 1080 lines at 4:2:0 take 68 calls of 16 and end at 1088.
    if (jpeg_read_raw_data(&d, arrays, static_cast<JDIMENSION>(d.max_v_samp_factor * DCTSIZE)) ==
        0) {
      break;
    }
  }
  // Finishing before all lines are read is a fatal error in libjpeg, so this case is left for the
  // caller to report.
  if (d.output_scanline < d.output_height) return true;
  (void)jpeg_finish_decompress(&d);
  return true;
}

// The ratio of luma to chroma sampling; Cb and Cr must be sampled alike, and luma a whole multiple
// of them (a JPEG may state 1x2 for every component, which is 4:4:4).
bool RatioOf(const jpeg_decompress_struct& d, YCbCrSubsampleRatio* ratio) {
  const jpeg_component_info* c = d.comp_info;
  if (c[1].h_samp_factor != c[2].h_samp_factor || c[1].v_samp_factor != c[2].v_samp_factor ||
      c[0].h_samp_factor % c[1].h_samp_factor != 0 ||
      c[0].v_samp_factor % c[1].v_samp_factor != 0) {
    return false;
  }
  constexpr struct {
    int h, v;
    YCbCrSubsampleRatio ratio;
  } kRatios[] = {
      {1, 1, YCbCrSubsampleRatio::k444}, {2, 1, YCbCrSubsampleRatio::k422},
      {2, 2, YCbCrSubsampleRatio::k420}, {1, 2, YCbCrSubsampleRatio::k440},
      {4, 1, YCbCrSubsampleRatio::k411}, {4, 2, YCbCrSubsampleRatio::k410},
  };
  // Only the quotient matters: luma 2x2 with chroma 1x2 gives h = 2, v = 1, which is 4:2:2. A
  // quotient without an entry, such as 3x1, is refused.
  const int h = c[0].h_samp_factor / c[1].h_samp_factor;
  const int v = c[0].v_samp_factor / c[1].v_samp_factor;
  for (const auto& r : kRatios) {
    if (r.h == h && r.v == v) {
      *ratio = r.ratio;
      return true;
    }
  }
  return false;
}

video::ReadResult fail(Error err) { return {nullptr, NoRelease, std::move(err)}; }

}  // namespace

Expected<JPEGHeader> readJPEGHeader(std::span<const uint8_t> jpeg) {
  Decompress x;
  if (!ReadHeader(&x, jpeg.data(), jpeg.size())) return Unexpected(NewError(x.err.error));
  JPEGHeader h;
  h.width = static_cast<int>(x.d.image_width);
  h.height = static_cast<int>(x.d.image_height);
  // Both the component count and the colour space must match; otherwise kind keeps its default,
  // kOther.
  if (x.d.num_components == 3 && x.d.jpeg_color_space == JCS_YCbCr) h.kind = JPEGKind::kYCbCr;
  if (x.d.num_components == 1 && x.d.jpeg_color_space == JCS_GRAYSCALE) h.kind = JPEGKind::kGray;
  return h;
}

video::ReadResult decodeRawJPEG(std::span<const uint8_t> jpeg) {
  Decompress x;
  if (!ReadHeader(&x, jpeg.data(), jpeg.size())) return fail(NewError(x.err.error));
  const jpeg_decompress_struct& d = x.d;
  const bool gray = d.num_components == 1 && d.jpeg_color_space == JCS_GRAYSCALE;
  if (!gray && !(d.num_components == 3 && d.jpeg_color_space == JCS_YCbCr)) {
    return fail(NewError("JPEG is neither YCbCr nor grey"));
  }
  YCbCrSubsampleRatio ratio = YCbCrSubsampleRatio::k444;
  if (!gray && !RatioOf(d, &ratio)) {
    const jpeg_component_info* c = d.comp_info;
    return fail(Errorf("JPEG sampling factors {}x{}, {}x{}, {}x{} are not supported",
                       c[0].h_samp_factor, c[0].v_samp_factor, c[1].h_samp_factor,
                       c[1].v_samp_factor, c[2].h_samp_factor, c[2].v_samp_factor));
  }
  if (!Start(&x)) return fail(NewError(x.err.error));

  // libjpeg writes whole blocks of whole MCUs: each plane is padded to them.
  Plane planes[3] = {};
  size_t sizes[3] = {}, total = 0;
  for (int c = 0; c < d.num_components; ++c) {
    const jpeg_component_info& ci = d.comp_info[c];
    // The block count is rounded up to a multiple of the sampling factor. A 100 pixel wide 4:2:0
    // picture has 13 luma blocks, rounded to 14 for a stride of 112, and 7 chroma blocks for a
    // stride of 56.
    const size_t blocks_wide =
        (size_t{ci.width_in_blocks} + ci.h_samp_factor - 1) / ci.h_samp_factor * ci.h_samp_factor;
    planes[c].stride = blocks_wide * DCTSIZE;
    sizes[c] = planes[c].stride * size_t{d.total_iMCU_rows} * ci.v_samp_factor * DCTSIZE;
    total += sizes[c];
  }
  std::shared_ptr<uint8_t[]> buf = AllocatePlanes(total);
  std::span<uint8_t> all(buf.get(), total);
  std::span<uint8_t> spans[3];
  for (int c = 0, at = 0; c < d.num_components; at += static_cast<int>(sizes[c]), ++c) {
    spans[c] = all.subspan(static_cast<size_t>(at), sizes[c]);
    planes[c].data = spans[c].data();
  }
  if (!ReadRaw(&x, planes)) return fail(NewError(x.err.error));
  // Checked after a read that succeeded, because libjpeg goes on after a warning and fills in what
  // it could not decode.
  if (x.err.damaged > 0) return fail(NewError(x.err.damage));
  if (d.output_scanline < d.output_height) return fail(NewError("JPEG ended before its last row"));

  // The rectangle has the picture's true size while the strides include the padding, so padded
  // columns and rows stay outside the image.
  const image::Rectangle r =
      image::Rect(0, 0, static_cast<int>(d.image_width), static_cast<int>(d.image_height));
  if (gray) {
    auto img = image::NewGrayView(spans[0], static_cast<int>(planes[0].stride), r, std::move(buf));
    if (!img) return fail(img.error());
    return {std::move(*img), NoRelease, {}};
  }
  auto img = image::NewYCbCrView(spans[0], spans[1], spans[2], static_cast<int>(planes[0].stride),
                                 static_cast<int>(planes[1].stride), ratio, r, std::move(buf));
  if (!img) return fail(img.error());
  return {std::move(*img), NoRelease, {}};
}

}  // namespace lumora::frame::internal
