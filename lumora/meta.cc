/*
 * Finds current properties by wrapping a new broadcaster reader in a change detector and reading
 * once. The detector's callback stores what it saw in a local of the calling function, which is
 * returned if the read succeeds.
 */
#include "lumora/meta.h"

#include <chrono>
#include <utility>

#include "lumora/pkg/io/audio/detect.h"
#include "lumora/pkg/io/video/detect.h"

namespace lumora {

DetectedProp detectCurrentVideoProp(video::Broadcaster& b) {
  prop::Media current;
  video::ReaderPtr r = video::DetectChanges(base::Duration::zero(), [&current](prop::Media m) {
    current = std::move(m);
  })(b.NewReader(false));
  video::ReadResult res = r->Read();
  // Anything the callback stored is dropped when the read fails.
  if (res.err) return {prop::Media{}, std::move(res.err)};
  return {std::move(current), {}};
}

DetectedProp detectCurrentAudioProp(audio::Broadcaster& b) {
  prop::Media current;
  audio::ReaderPtr r =
      audio::DetectChanges(std::chrono::nanoseconds::zero(),
                           [&current](const prop::Media& m) { current = m; })(b.NewReader(false));
  audio::ReadResult res = r->Read();
  if (res.err) return {prop::Media{}, std::move(res.err)};
  return {std::move(current), {}};
}

}  // namespace lumora
