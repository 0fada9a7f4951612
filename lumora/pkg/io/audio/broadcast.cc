#include "lumora/pkg/io/audio/broadcast.h"

#include <any>
#include <utility>

#include "lumora/pkg/io/audio/errors.h"
#include "lumora/pkg/wave/buffer.h"

namespace lumora::audio {
namespace {

// The chunk in an untyped value; null when the value is empty or holds something else.
AudioPtr chunkOf(const io::Value& v) {
  if (const auto* p = std::any_cast<AudioPtr>(&v)) return *p;
  return nullptr;
}

}  // namespace

ReaderPtr Broadcaster::NewReader(bool copyChunk) {
  io::ReaderPtr core = ioBroadcaster_->NewReader(nullptr);
  if (!copyChunk) {
    return NewReaderFunc([core]() -> ReadResult {
      io::ReadResult r = core->Read();
      return {chunkOf(r.value), NoRelease, std::move(r.err)};
    });
  }
  // The copy is made here rather than in the generic copy function so that a chunk that cannot
  // be copied becomes an error for this reader instead of stopping the process.
  auto buffer = std::make_shared<wave::Buffer>();
  return NewReaderFunc([core, buffer]() -> ReadResult {
    io::ReadResult r = core->Read();
    AudioPtr chunk = chunkOf(r.value);
    if (chunk == nullptr) return {nullptr, NoRelease, std::move(r.err)};
    if (!wave::Buffer::Copyable(chunk.get()))
      return {nullptr, NoRelease, errUnsupportedAudioFormat};
    buffer->StoreCopy(chunk.get());
    return {buffer->Load(), NoRelease, std::move(r.err)};
  });
}

BroadcasterPtr NewBroadcaster(ReaderPtr source, std::optional<BroadcasterConfig> config) {
  io::ReaderPtr wrapped;
  if (source != nullptr) {
    wrapped = io::NewReaderFunc([source = std::move(source)]() -> io::ReadResult {
      ReadResult r = source->Read();
      io::Value v;
      if (r.value != nullptr) v = std::move(r.value);
      return {std::move(v), std::move(r.release), std::move(r.err)};
    });
  }
  std::optional<io::BroadcasterConfig> core;
  if (config) core = config->Core;
  return std::make_shared<Broadcaster>(io::NewBroadcaster(std::move(wrapped), core));
}

}  // namespace lumora::audio
