#include "lumora/pkg/codec/x264/encoder.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumora/pkg/codec/x264/shim.h"
#include "lumora/pkg/codec/x264/threads.h"
#include "lumora/pkg/image/image.h"
#include "lumora/pkg/io/reader.h"
#include "lumora/pkg/io/video/convert.h"

namespace lumora::x264 {
namespace {

// Frames read before x264 is opened, when the rate has to be measured. The first frames can
// come back to back: one may have waited in the broadcaster's ring (the frame the track's
// properties were detected on), one in the capture queue and one in the capture thread's
// hand-over. From the fourth on, frames arrive as the camera delivers them, so the rate is
// taken from the two intervals after it.
constexpr size_t kProbeFrames = 6;

// One I420 frame as x264 reads it.
struct Planes {
  const uint8_t* y;
  const uint8_t* cb;
  const uint8_t* cr;
  int y_stride;
  int c_stride;
};

// The planes of `img` when it is a 4:2:0 frame of exactly w x h pixels whose planes hold every
// row x264 reads.
Expected<Planes> planesOf(const video::ImagePtr& img, int w, int h) {
  if (img == nullptr) return Unexpected(NewError("encoder got no frame from its source"));
  if (img->kind() != image::Kind::YCbCr) {
    return Unexpected(
        Errorf("encoder needs a YCbCr 4:2:0 frame, got {}", image::KindName(img->kind())));
  }
  const auto& f = static_cast<const image::YCbCr&>(*img);
  if (f.SubsampleRatio != image::YCbCrSubsampleRatio::k420) {
    return Unexpected(Errorf("encoder needs a YCbCr 4:2:0 frame, got {}", f.SubsampleRatio));
  }
  image::Rectangle b = f.Bounds();
  if (b.Dx() != w || b.Dy() != h) {
    return Unexpected(
        Errorf("frame size {}x{} differs from the encoder's {}x{}", b.Dx(), b.Dy(), w, h));
  }
  // x264 reads h rows of w luma bytes and h/2 rows of w/2 bytes of each chroma plane.
  auto covers = [](size_t len, int stride, int row, int rows) {
    return stride >= row && len >= static_cast<size_t>(stride) * (rows - 1) + row;
  };
  if (!covers(f.Y.size(), f.YStride, w, h) || !covers(f.Cb.size(), f.CStride, w / 2, h / 2) ||
      !covers(f.Cr.size(), f.CStride, w / 2, h / 2)) {
    return Unexpected(Errorf("frame planes are too short for {}x{}", w, h));
  }
  return Planes{f.Y.data(), f.Cb.data(), f.Cr.data(), f.YStride, f.CStride};
}

// A frame kept back while the rate is measured, packed tightly in storage of its own.
struct HeldFrame {
  std::vector<uint8_t> buf;
  base::MonoTime at;

  HeldFrame(const Planes& p, int w, int h, base::MonoTime t) : at(t) {
    const size_t ysize = static_cast<size_t>(w) * h;
    const size_t csize = static_cast<size_t>(w / 2) * (h / 2);
    buf.resize(ysize + 2 * csize);
    copyPlane(buf.data(), p.y, p.y_stride, w, h);
    copyPlane(buf.data() + ysize, p.cb, p.c_stride, w / 2, h / 2);
    copyPlane(buf.data() + ysize + csize, p.cr, p.c_stride, w / 2, h / 2);
  }

  Planes planes(int w, int h) const {
    const size_t ysize = static_cast<size_t>(w) * h;
    const size_t csize = static_cast<size_t>(w / 2) * (h / 2);
    return Planes{buf.data(), buf.data() + ysize, buf.data() + ysize + csize, w, w / 2};
  }

  static void copyPlane(uint8_t* dst, const uint8_t* src, int stride, int row, int rows) {
    for (int r = 0; r < rows; ++r) {
      std::memcpy(dst + static_cast<size_t>(r) * row, src + static_cast<size_t>(r) * stride,
                  static_cast<size_t>(row));
    }
  }
};

codec::ReadResult failed(Error err) { return codec::ReadResult{{}, NoRelease, std::move(err)}; }

// x264's name of the profile; a value that names none reaches x264 as its number, which x264
// refuses ("failed to apply profile").
std::string profileName(Profile profile) {
  switch (profile) {
    case ProfileHigh:
      return "high";
    case ProfileConstrainedBaseline:
      return "baseline";
  }
  return fmt::format("{}", static_cast<int>(profile));
}

Expected<Encoder*> openEngine(const Params& p, const x264_param_t& param) {
  std::string text = fmt::format("{}", static_cast<int>(p.Preset));
  auto preset = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(preset.get(), text.c_str(), text.size() + 1);
  int rc = 0;
  Encoder* e = enc_new(param, std::move(preset), &rc, profileName(p.Profile).c_str());
  if (rc != 0 || e == nullptr) return Unexpected(cerror(rc != 0 ? rc : ERR_OPEN_ENGINE).err());
  return e;
}

class encoder final : public codec::ReadCloser {
 public:
  encoder(Encoder* engine, video::ReaderPtr r, Params p, x264_param_t param, bool rate_known,
          base::MonoClock now)
      : engine_(engine),
        r_(std::move(r)),
        params_(std::move(p)),
        param_(param),
        started_(rate_known),
        now_(std::move(now)) {}
  encoder(const encoder&) = delete;
  encoder& operator=(const encoder&) = delete;
  ~encoder() override { (void)Close(); }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    if (engine_ != nullptr) {
      int rc = 0;
      enc_close(engine_, &rc);
      engine_ = nullptr;
    }
    held_.clear();
    closed_ = true;
    return {};
  }

  // Does not wait for a running `Read`: the request is picked up by the next encode.
  Error ForceKeyFrame() override {
    force_key_.store(true, std::memory_order_relaxed);
    return {};
  }

  // Waits for a running `Read` (x264 is reconfigured between two pictures, never during one).
  Error SetBitRate(int64_t bitRate) override {
    const int64_t kbits = bitRate / 1000;
    if (kbits <= 0 || kbits > std::numeric_limits<int>::max() / 2) {
      return Errorf("bit rate {} bit/s is outside what x264 takes", bitRate);
    }
    std::lock_guard lock(mu_);
    if (closed_) return NewError("the encoder is closed");
    if (engine_ != nullptr) {
      int rc = 0;
      enc_set_bitrate(engine_, static_cast<int>(kbits), &rc);
      if (rc != 0) return Errorf("x264 refused the bit rate {} bit/s", bitRate);
    }
    // An engine opened later (once the frame rate is measured) starts at the new rate.
    params_.BitRate = bitRate;
    param_.rc.i_bitrate = static_cast<int>(kbits);
    param_.rc.i_vbv_max_bitrate = static_cast<int>(kbits);
    param_.rc.i_vbv_buffer_size = static_cast<int>(2 * kbits);
    return {};
  }

  codec::ReadResult Read() override {
    std::lock_guard lock(mu_);
    if (closed_) return failed(io::ErrEOF);
    if (!started_) {
      if (Error err = start(); err) return failed(std::move(err));
    }
    if (!held_.empty()) {
      codec::ReadResult out = encode(held_.front().planes(width(), height()));
      held_.pop_front();
      return out;
    }
    if (held_err_) return failed(std::exchange(held_err_, Error()));

    video::ReadResult frame = r_->Read();
    if (frame.err) return failed(std::move(frame.err));
    Expected<Planes> planes = planesOf(frame.value, width(), height());
    codec::ReadResult out = planes ? encode(*planes) : failed(planes.error());
    frame.release();
    return out;
  }

 private:
  int width() const { return param_.i_width; }
  int height() const { return param_.i_height; }

  // Reads the first frames, keeping them, and opens x264 at the rate they arrive at. An error
  // before any frame is returned at once; one after some frames is returned after them.
  Error start() {
    while (held_.size() < kProbeFrames && !held_err_) {
      video::ReadResult frame = r_->Read();
      base::MonoTime at = now_();
      Error err = std::move(frame.err);
      if (!err) {
        Expected<Planes> planes = planesOf(frame.value, width(), height());
        if (planes) {
          held_.emplace_back(*planes, width(), height(), at);
        } else {
          err = planes.error();
        }
        frame.release();
      }
      if (err) {
        if (held_.empty()) return err;
        held_err_ = std::move(err);
      }
    }

    FrameRate rate = kDefaultFrameRate;
    if (held_.size() == kProbeFrames) {
      rate = RateFromInterval((held_[5].at - held_[3].at) / 2);
    } else if (held_.size() >= 2) {
      // A source that ended or failed early: the last interval is all there is.
      rate = RateFromInterval(held_.back().at - held_[held_.size() - 2].at);
    }
    if (engine_ == nullptr || rate.num != param_.i_fps_num || rate.den != param_.i_fps_den) {
      if (engine_ != nullptr) {
        int rc = 0;
        enc_close(engine_, &rc);
        engine_ = nullptr;
      }
      param_.i_fps_num = rate.num;
      param_.i_fps_den = rate.den;
      Expected<Encoder*> e = openEngine(params_, param_);
      if (!e) return e.error();
      engine_ = *e;
    }
    started_ = true;
    return {};
  }

  codec::ReadResult encode(const Planes& p) {
    int rc = 0;
    if (force_key_.exchange(false, std::memory_order_relaxed)) engine_->force_idr = true;
    Slice s = enc_encode(engine_, p.y, p.cb, p.cr, p.y_stride, p.c_stride, &rc);
    if (rc != 0) return failed(cerror(rc).err());
    return codec::ReadResult{std::vector<uint8_t>(s.data, s.data + s.data_len), NoRelease, {}};
  }

  std::mutex mu_;
  Encoder* engine_;
  video::ReaderPtr r_;
  bool closed_ = false;

  Params params_;
  x264_param_t param_;
  // True once x264 runs at the rate the stream declares.
  bool started_;
  base::MonoClock now_;
  std::deque<HeldFrame> held_;
  Error held_err_;
  std::atomic<bool> force_key_{false};
};

}  // namespace

x264_param_t newParam(const Params& p, const prop::Media& media, FrameRate rate) {
  x264_param_t param;
  std::memset(&param, 0, sizeof param);
  param.i_csp = X264_CSP_I420;
  param.i_width = static_cast<int>(media.Video.Width);
  param.i_height = static_cast<int>(media.Video.Height);
  param.i_fps_num = rate.num;
  param.i_fps_den = rate.den;
  param.i_threads = p.Threads == 0 ? threadsFor(param.i_width, param.i_height,
                                                std::thread::hardware_concurrency())
                    : p.Threads > 0 && p.Threads <= kMaxThreads ? p.Threads
                                                                : 1;
  param.i_keyint_max = p.KeyFrameInterval == 0 ? 60 : static_cast<int>(p.KeyFrameInterval);
  const int kbits = static_cast<int>(p.BitRate / 1000);
  param.rc.i_bitrate = kbits;
  param.rc.i_vbv_max_bitrate = kbits;
  param.rc.i_vbv_buffer_size = 2 * kbits;
  return param;
}

Expected<codec::ReadCloserPtr> newEncoder(video::ReaderPtr r, const prop::Media& media, Params p,
                                          base::MonoClock now) {
  if (Error err = CheckFrameSize(media.Video.Width, media.Video.Height)) return Unexpected(err);
  if (p.Threads < 0 || p.Threads > kMaxThreads) {
    return Unexpected(Errorf("x264 thread count {} is outside 0 to {}", p.Threads, kMaxThreads));
  }
  FrameRate stated = RateFromFloat(media.Video.FrameRate);
  bool rate_known = stated.num != 0;
  x264_param_t param = newParam(p, media, rate_known ? stated : kDefaultFrameRate);
  Expected<Encoder*> engine = openEngine(p, param);
  if (!engine) return Unexpected(engine.error());
  return std::make_shared<encoder>(*engine, video::ToI420(std::move(r)), std::move(p), param,
                                   rate_known, std::move(now));
}

}  // namespace lumora::x264
