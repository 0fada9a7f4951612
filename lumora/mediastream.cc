/*
 * Keeps a stream's tracks in a hash set of shared pointers, so inserting the same object twice has
 * no effect. Listings copy the matching pointers out under the shared lock, and the caller then
 * walks that copy while other threads add or remove tracks. The typed listings take such a copy
 * first and downcast its entries after the lock is released.
 */
#include "lumora/mediastream.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

namespace lumora {

namespace {

class mediaStream final : public MediaStream {
 public:
  explicit mediaStream(std::vector<TrackPtr> initial) {
    // Nobody else sees the stream yet: no lock needed.
    for (TrackPtr& t : initial) {
      // Dropping nulls here and in AddTrack is what lets queryTracks call through every entry
      // unchecked.
      if (t != nullptr) tracks.insert(std::move(t));
    }
  }

  void AddTrack(TrackPtr t) override {
    if (t == nullptr) return;
    std::unique_lock lock(l);
    tracks.insert(std::move(t));
  }

  void RemoveTrack(const TrackPtr& t) override {
    std::unique_lock lock(l);
    tracks.erase(t);
  }

  std::vector<TrackPtr> GetTracks() const override { return queryTracks(trackTypeDefault); }
  std::vector<TrackPtr> GetVideoTracks() const override { return queryTracks(VideoInput); }
  std::vector<TrackPtr> GetAudioTracks() const override { return queryTracks(AudioInput); }

 private:
  std::vector<TrackPtr> queryTracks(MediaDeviceType t) const {
    std::shared_lock lock(l);
    std::vector<TrackPtr> found;
    for (const TrackPtr& track : tracks) {
      // trackTypeDefault acts as the wildcard and skips the Kind() test. Otherwise Kind() runs
      // with the lock held, so it must not add or remove tracks on this stream.
      if (t == trackTypeDefault || track->Kind() == t) found.push_back(track);
    }
    return found;
  }

  std::unordered_set<TrackPtr> tracks;
  mutable std::shared_mutex l;
};

}  // namespace

namespace {

// Tracks of one kind, as the class of that kind; a track of another class is left out.
template <typename T>
std::vector<std::shared_ptr<T>> tracksAs(const std::vector<TrackPtr>& tracks) {
  std::vector<std::shared_ptr<T>> out;
  for (const TrackPtr& t : tracks) {
    if (auto typed = std::dynamic_pointer_cast<T>(t)) out.push_back(std::move(typed));
  }
  return out;
}

}  // namespace

std::vector<std::shared_ptr<VideoTrack>> MediaStream::VideoTracks() const {
  return tracksAs<VideoTrack>(GetVideoTracks());
}

std::vector<std::shared_ptr<AudioTrack>> MediaStream::AudioTracks() const {
  return tracksAs<AudioTrack>(GetAudioTracks());
}

MediaStreamPtr NewMediaStream(std::vector<TrackPtr> tracks) {
  return std::make_shared<mediaStream>(std::move(tracks));
}

}  // namespace lumora
