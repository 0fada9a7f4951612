// A media stream: the set of tracks that a request for user media returns.
//
// Membership is by identity of the track object: adding a track that is already in the stream,
// or removing one that is not, changes nothing. The stream refers to its tracks and does not close
// them; removing a track leaves it running. Safe to use from several threads: queries share a
// reader-writer lock, changes hold it exclusively. The lists returned are the caller's own and in
// no fixed order.
#pragma once

#include <memory>
#include <vector>

#include "lumora/track.h"

namespace lumora {

class MediaStream {
 public:
  virtual ~MediaStream() = default;
  virtual void AddTrack(TrackPtr t) = 0;
  [[nodiscard]] virtual std::vector<TrackPtr> GetAudioTracks() const = 0;
  [[nodiscard]] virtual std::vector<TrackPtr> GetTracks() const = 0;
  [[nodiscard]] virtual std::vector<TrackPtr> GetVideoTracks() const = 0;
  virtual void RemoveTrack(const TrackPtr& t) = 0;

  // The video tracks as what they are, `VideoTrack`s (their broadcaster, `Transform`).
  [[nodiscard]] std::vector<std::shared_ptr<VideoTrack>> VideoTracks() const;
  // The audio tracks as `AudioTrack`s.
  [[nodiscard]] std::vector<std::shared_ptr<AudioTrack>> AudioTracks() const;
};
using MediaStreamPtr = std::shared_ptr<MediaStream>;

// A stream holding `tracks`, each once; null entries are left out. Never fails.
[[nodiscard]] MediaStreamPtr NewMediaStream(std::vector<TrackPtr> tracks = {});

}  // namespace lumora
