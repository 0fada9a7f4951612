#include "lumora/pkg/codec/x264/shim.h"

#include <cstring>
#include <new>

namespace lumora::x264 {

Encoder* enc_new(x264_param_t param, std::unique_ptr<char[]> preset, int* rc, const char* profile) {
  auto* e = new (std::nothrow) Encoder{};
  if (e == nullptr) {
    *rc = ERR_ALLOC_PICTURE;
    return nullptr;
  }

  int res = x264_param_default_preset(&e->param, preset.get(), "zerolatency");
  preset.reset();
  // x264 may keep strings of its own in the record; x264_param_cleanup frees them.
  auto fail = [e, rc](int code) -> Encoder* {
    x264_param_cleanup(&e->param);
    *rc = code;
    delete e;
    return nullptr;
  };
  if (res < 0) return fail(ERR_DEFAULT_PRESET);

  e->param.i_csp = param.i_csp;
  e->param.i_width = param.i_width;
  e->param.i_height = param.i_height;
  e->param.i_fps_num = param.i_fps_num;
  e->param.i_fps_den = param.i_fps_den == 0 ? 1 : param.i_fps_den;
  e->param.i_keyint_max = param.i_keyint_max;
  e->param.rc.i_bitrate = param.rc.i_bitrate;
  e->param.rc.i_vbv_max_bitrate = param.rc.i_vbv_max_bitrate;
  e->param.rc.i_vbv_buffer_size = param.rc.i_vbv_buffer_size;
  e->param.i_threads = param.i_threads;
  e->param.rc.i_rc_method = X264_RC_ABR;
  e->param.b_repeat_headers = 1;
  e->param.b_annexb = 1;
  // A library does not narrate on standard error: x264's warnings and errors only.
  e->param.i_log_level = X264_LOG_WARNING;

  if (x264_param_apply_profile(&e->param, profile) < 0) return fail(ERR_APPLY_PROFILE);

  if (x264_picture_alloc(&e->pic_in, param.i_csp, param.i_width, param.i_height) < 0) {
    return fail(ERR_ALLOC_PICTURE);
  }
  e->alloc_img = e->pic_in.img;

  e->h = x264_encoder_open(&e->param);
  if (e->h == nullptr) {
    x264_picture_clean(&e->pic_in);
    return fail(ERR_OPEN_ENGINE);
  }
  return e;
}

Slice enc_encode(Encoder* e, const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int y_stride,
                 int c_stride, int* rc) {
  // x264 takes non-const plane pointers but only reads the input picture.
  e->pic_in.img.plane[0] = const_cast<uint8_t*>(y);
  e->pic_in.img.plane[1] = const_cast<uint8_t*>(cb);
  e->pic_in.img.plane[2] = const_cast<uint8_t*>(cr);
  e->pic_in.img.i_stride[0] = y_stride;
  e->pic_in.img.i_stride[1] = c_stride;
  e->pic_in.img.i_stride[2] = c_stride;

  e->pic_in.i_type = e->force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;

  x264_nal_t* nals = nullptr;
  int n_nals = 0;
  int size = x264_encoder_encode(e->h, &nals, &n_nals, &e->pic_in, &e->pic_out);

  // Point the picture back at its own storage, so no caller plane outlives the call in it.
  e->pic_in.img = e->alloc_img;

  if (size <= 0 || n_nals <= 0) {
    *rc = ERR_ENCODE;
    return Slice{nullptr, size};
  }
  e->pic_in.i_pts++;
  e->force_idr = false;
  return Slice{nals[0].p_payload, size};
}

void enc_set_bitrate(Encoder* e, int kbits, int* rc) {
  // x264 copies the rate-control fields it can change while running from the record it is given;
  // the rest must stay as the encoder was opened with.
  x264_param_t p;
  x264_encoder_parameters(e->h, &p);
  p.rc.i_bitrate = kbits;
  p.rc.i_vbv_max_bitrate = kbits;
  p.rc.i_vbv_buffer_size = 2 * kbits;
  if (x264_encoder_reconfig(e->h, &p) < 0) {
    *rc = ERR_RECONFIG;
    return;
  }
  e->param.rc.i_bitrate = kbits;
  e->param.rc.i_vbv_max_bitrate = kbits;
  e->param.rc.i_vbv_buffer_size = 2 * kbits;
}

void enc_close(Encoder* e, int* /*rc*/) {
  if (e == nullptr) return;
  x264_encoder_close(e->h);
  e->pic_in.img = e->alloc_img;
  x264_picture_clean(&e->pic_in);
  x264_param_cleanup(&e->param);
  delete e;
}

}  // namespace lumora::x264
