/*
 * Turns a request for media into recording tracks. `GetUserMedia` lets each option fill in
 * constraints and hands them to `selectVideo` or `selectAudio`, which differ just in their driver
 * filter. Both go through `selectTrack`, where `selectBestDriver` scores what
 * `queryDriverProperties` collected and the winner becomes a track. Errors travel back up the same
 * path, and the overloads without a manager supply the process-wide registry and logger.
 */
#include "lumora/lumora.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "lumora/logging.h"
#include "lumora/mediastream.h"
#include "lumora/track.h"

namespace lumora {

std::string String(const MediaTrackConstraints& c) {
  return prop::String(static_cast<const prop::MediaConstraints&>(c));
}

CandidateMap queryDriverProperties(driver::Manager& m, const driver::FilterFn& filter) {
  CandidateMap candidates;
  // Remembers which drivers this call opened, so that those already open for someone else are not
  // closed at the end.
  std::vector<driver::DriverPtr> opened;
  for (driver::DriverPtr& d : m.Query(filter)) {
    if (d->Status() == driver::StateClosed) {
      // `Open` returns an error that tests true on failure. Skipping here also keeps the driver
      // out of `opened`, so it gets no `Close`.
      if (d->Open()) continue;
      opened.push_back(d);
    }
    // Read before the push below: that list moves `d` first, which would leave nothing to call
    // `Properties` on.
    std::vector<prop::Media> props = d->Properties();
    candidates.push_back({std::move(d), std::move(props)});
  }
  for (const driver::DriverPtr& d : opened) (void)d->Close();
  return candidates;
}

CandidateMap queryDriverProperties(const driver::FilterFn& filter) {
  return queryDriverProperties(driver::manager(), filter);
}

BestDriver selectBestDriver(driver::Manager& m, const logging::Logger& log,
                            const driver::FilterFn& filter,
                            const MediaTrackConstraints& constraints) {
  MediaTrackConstraints result = constraints;
  const prop::MediaConstraints& wanted = constraints;
  // The dump is only assembled when someone will read it.
  const bool dump = log.Enabled(logging::LogLevelDebug);
  std::vector<std::string> entries;
  // Takes a callable instead of a string, so the text of a setting is not built when the dump is
  // off.
  auto note = [&](auto&& make) {
    if (dump) entries.push_back(make());
  };

  note([] { return std::string("\n============ Found Properties ============"); });
  // `best_setting` will point into these vectors, so `candidates` must stay alive and unchanged
  // until the merge at the end.
  CandidateMap candidates = queryDriverProperties(m, filter);

  double best_score = std::numeric_limits<double>::infinity();
  driver::DriverPtr best_driver;
  const prop::Media* best_setting = nullptr;
  for (const DriverProperties& c : candidates) {
    const double priority = static_cast<double>(c.driver->Info().Priority);
    for (const prop::Media& p : c.properties) {
      note([&] { return prop::String(p); });
      prop::Fitness fit = prop::FitnessDistance(wanted, p);
      if (!fit.ok) continue;
      // Lower is better: at equal distance 0, priorities 3 and 5 give -3 and -5, and the second
      // wins.
      const double score = fit.distance - priority;
      // The strict comparison keeps the earlier of two equal scores. It is also false for NaN, so
      // such a score cannot displace anything.
      if (best_score > score) {
        best_score = score;
        best_driver = c.driver;
        best_setting = &p;
      }
    }
  }

  note([] { return std::string("=============== Constraints =============="); });
  note([&] { return prop::String(wanted); });
  note([] { return std::string("================ Best Fit ================"); });
  note([&] { return best_setting ? prop::String(*best_setting) : std::string("Not found"); });
  if (dump) log.Debug(fmt::format("{}", fmt::join(entries, "\n\n")));

  // `best_driver` and `best_setting` are set together, so this check also covers the dereference
  // below.
  if (!best_driver) return {nullptr, {}, errNotFound};
  result.selectedMedia = prop::Media{};
  // The order matters: the constraints go in first and the device's values are laid over them. A
  // wanted rate of 30 survives a device rate of 0, but a device rate of 25 replaces it.
  prop::MergeConstraints(result.selectedMedia, wanted);
  prop::Merge(result.selectedMedia, *best_setting);
  return {std::move(best_driver), std::move(result), {}};
}

BestDriver selectBestDriver(const driver::FilterFn& filter,
                            const MediaTrackConstraints& constraints) {
  return selectBestDriver(driver::manager(), logger(), filter, constraints);
}

namespace {

Expected<TrackPtr> selectTrack(driver::Manager& m, const logging::Logger& log,
                               const driver::FilterFn& filter,
                               const MediaTrackConstraints& constraints,
                               CodecSelectorPtr selector) {
  BestDriver best = selectBestDriver(m, log, filter, constraints);
  if (best.err) return Unexpected(std::move(best.err));
  return newTrackFromDriver(std::move(best.driver), best.constraints, std::move(selector));
}

}  // namespace

Expected<TrackPtr> selectVideo(driver::Manager& m, const logging::Logger& log,
                               const MediaTrackConstraints& constraints,
                               CodecSelectorPtr selector) {
  driver::FilterFn filter = driver::FilterAnd(
      {driver::FilterVideoRecorder(), driver::FilterNot(driver::FilterDeviceType(driver::Screen))});
  return selectTrack(m, log, filter, constraints, std::move(selector));
}

Expected<TrackPtr> selectAudio(driver::Manager& m, const logging::Logger& log,
                               const MediaTrackConstraints& constraints,
                               CodecSelectorPtr selector) {
  return selectTrack(m, log, driver::FilterAudioRecorder(), constraints, std::move(selector));
}

Expected<MediaStreamPtr> GetUserMedia(driver::Manager& m, const logging::Logger& log,
                                      const MediaStreamConstraints& constraints) {
  std::vector<TrackPtr> tracks;
  auto add = [&](const MediaOption& option, auto select) -> Error {
    // A missing option counts as success without a track, so the other kind can still be served.
    if (!option) return {};
    MediaTrackConstraints c;
    option(c);
    c.selectedMedia = prop::Media{};
    Expected<TrackPtr> track = select(m, log, c, constraints.Codec);
    if (!track) {
      // If video succeeded and audio then fails, the video track is already recording and the
      // caller will never receive it, so it is closed here.
      for (const TrackPtr& t : tracks) (void)t->Close();
      return track.error();
    }
    tracks.push_back(std::move(*track));
    return {};
  };
  if (Error err = add(constraints.Video, selectVideo); err) return Unexpected(std::move(err));
  if (Error err = add(constraints.Audio, selectAudio); err) return Unexpected(std::move(err));
  return NewMediaStream(std::move(tracks));
}

Expected<MediaStreamPtr> GetUserMedia(const MediaStreamConstraints& constraints) {
  return GetUserMedia(driver::manager(), logger(), constraints);
}

}  // namespace lumora
