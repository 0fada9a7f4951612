/*
 * Adapts the generic broadcaster to video images by converting at its edges: sources are wrapped
 * so that their images travel as generic values, and readers are unwrapped so that images come out
 * again. The ring, the waiting and the sharing stay in the generic broadcaster; this layer adds
 * the optional per-reader copy and its own default ring size.
 */
#include "lumora/pkg/io/video/broadcast.h"

#include <any>
#include <memory>
#include <utility>

#include "lumora/pkg/io/video/framebuffer.h"

namespace lumora::video {

namespace {

// The image in a generic value; null when it is empty or holds anything else.
ImagePtr AsImage(const io::Value& v) {
  if (const ImagePtr* img = std::any_cast<ImagePtr>(&v)) return *img;
  return nullptr;
}

io::Value AsValue(ImagePtr img) {
  // Gives an empty value, not one holding a null pointer, so has_value() is false for a missing
  // image.
  if (img == nullptr) return {};
  return io::Value{std::move(img)};
}

// The generic reader over a video source; null for a null source.
io::ReaderPtr Wrap(ReaderPtr source) {
  if (source == nullptr) return nullptr;
  return io::NewReaderFunc([source = std::move(source)] {
    ReadResult r = source->Read();
    return io::ReadResult{AsValue(std::move(r.value)), std::move(r.release), std::move(r.err)};
  });
}

ReaderPtr Unwrap(io::ReaderPtr r) {
  return NewReaderFunc([r = std::move(r)] {
    io::ReadResult res = r->Read();
    return ReadResult{AsImage(res.value), NoRelease, std::move(res.err)};
  });
}

}  // namespace

ReaderPtr Broadcaster::NewReader(bool copyFrame) {
  io::CopyFunc copy;
  if (copyFrame) {
    // The buffer belongs to this reader's copy function alone and is refilled on each call, so the
    // image from one Read changes at the next.
    std::shared_ptr<FrameBuffer> fb = NewFrameBuffer(0);
    copy = [fb](const io::Value& v) {
      fb->StoreCopy(AsImage(v));
      return AsValue(fb->Load());
    };
  }
  return Unwrap(ioBroadcaster->NewReader(std::move(copy)));
}

ReaderPtr Broadcaster::Source() {
  io::ReaderPtr source = ioBroadcaster->Source();
  if (source == nullptr) {
    return NewReaderFunc([] { return ReadResult{nullptr, NoRelease, io::errNoSource}; });
  }
  return Unwrap(std::move(source));
}

Error Broadcaster::ReplaceSource(ReaderPtr source) {
  if (source == nullptr) return io::errEmptySource;
  return ioBroadcaster->ReplaceSource(Wrap(std::move(source)));
}

BroadcasterPtr NewBroadcaster(ReaderPtr source, std::optional<BroadcasterConfig> config) {
  io::BroadcasterConfig core;
  if (config && config->Core) core = *config->Core;
  // Must happen before the generic constructor sees the zero, or it would choose its own default
  // of 32 items instead of 4.
  if (core.BufferSize == 0) core.BufferSize = defaultBroadcasterRingSize;
  return std::make_shared<Broadcaster>(io::NewBroadcaster(Wrap(std::move(source)), core));
}

}  // namespace lumora::video
