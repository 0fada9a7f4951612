// Choosing the device and setting for a track request.
//
// `selectBestDriver` asks a driver registry for the drivers that pass a filter, reads every
// setting each of them offers (opening closed drivers just for that and closing them again),
// scores every setting by `prop::FitnessDistance` minus the driver's priority, and returns the
// driver with the lowest score together with the setting to record with. Every selection writes
// a dump of all candidates, the constraints and the winner to `logger()` at debug level.
//
// Selection keeps no state and takes no lock. Drivers are not synchronised: no other thread may
// operate the same drivers while a selection runs.
//
// `GetUserMedia` is the library's entry point: it selects a driver for each kind of media asked
// for, builds a track from it and returns the tracks as a media stream (mediastream.h; the tracks
// are in track.h, the codec selector in codec.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/codec.h"
#include "lumora/internal/logging/logging.h"
#include "lumora/pkg/driver/driver.h"
#include "lumora/pkg/driver/filter.h"
#include "lumora/pkg/driver/manager.h"
#include "lumora/pkg/prop/media.h"
#include "lumora/pkg/prop/prop.h"

namespace lumora {

// No driver offers an acceptable setting.
LUMORA_SENTINEL(errNotFound, "failed to find the best driver that fits the constraints");

// The constraints of one track request (the fields of `prop::MediaConstraints`, filled in by the
// caller) and the setting that selection settles on.
struct MediaTrackConstraints : prop::MediaConstraints {
  // Empty until selection fills it: the chosen driver's value where it has a non-empty one,
  // else the value the constraints name; `DeviceID` is the chosen driver's identifier.
  prop::Media selectedMedia;
};

// The text form of the constraints alone; `selectedMedia` does not appear.
[[nodiscard]] std::string String(const MediaTrackConstraints& c);

// One driver and the settings it offers, in the driver's own order.
struct DriverProperties {
  driver::DriverPtr driver;
  std::vector<prop::Media> properties;
};
// The candidates of a selection, one entry per driver, in no fixed order.
using CandidateMap = std::vector<DriverProperties>;

// The settings of every driver of `m` that `filter` accepts. A closed driver is opened for the
// query and closed again (close errors ignored); one that fails to open is left out without a
// report. Drivers already opened or running are read as they are. Every driver ends in the
// state it had.
[[nodiscard]] CandidateMap queryDriverProperties(driver::Manager& m,
                                                 const driver::FilterFn& filter);
// The same over the process-wide registry.
[[nodiscard]] CandidateMap queryDriverProperties(const driver::FilterFn& filter);

// The outcome of a selection: on success the driver (left in the state it had) and a copy of
// the constraints with `selectedMedia` filled in; otherwise no driver, empty constraints and
// `errNotFound`.
struct BestDriver {
  driver::DriverPtr driver;
  MediaTrackConstraints constraints;
  Error err;
};

// Of all settings of all drivers that `filter` accepts, the one with the lowest fitness
// distance minus its driver's priority. A setting the constraints reject never wins, nor does a
// score that is not below +infinity; of equal scores the first visited wins (within a driver the
// first listed; the order of drivers is not fixed). The dump goes to `log` at debug level.
[[nodiscard]] BestDriver selectBestDriver(driver::Manager& m, const logging::Logger& log,
                                          const driver::FilterFn& filter,
                                          const MediaTrackConstraints& constraints);
// The same over the process-wide registry, dumping to `logger()`.
[[nodiscard]] BestDriver selectBestDriver(const driver::FilterFn& filter,
                                          const MediaTrackConstraints& constraints);

class MediaStream;
class Track;

// Fills in what the caller asks of one track by setting fields of the constraints (the fields of
// `prop::MediaConstraints`). Whatever it leaves in `selectedMedia` is ignored.
using MediaOption = std::function<void(MediaTrackConstraints&)>;

// A request for user media.
struct MediaStreamConstraints {
  MediaOption Audio;  // null: no audio track
  MediaOption Video;  // null: no video track
  // Given to every track of the request to build its encoders; null: the tracks have none.
  CodecSelectorPtr Codec;
};

// A stream with one track per kind asked for: video first, then audio, each selected over the
// drivers of its kind (video recorders whose device type is not "screen"; audio recorders) and
// left open and recording. Each option runs only when its turn comes. The first failure of
// selection or track creation is returned unchanged, after the tracks already made are closed
// (their close errors ignored); later options are not called. With neither option set, an empty
// stream. Takes no lock: no other selection may run over the same drivers meanwhile.
[[nodiscard]] Expected<std::shared_ptr<MediaStream>> GetUserMedia(
    driver::Manager& m, const logging::Logger& log, const MediaStreamConstraints& constraints);
// The same over the process-wide registry, dumping selections to `logger()`.
[[nodiscard]] Expected<std::shared_ptr<MediaStream>> GetUserMedia(
    const MediaStreamConstraints& constraints);

// A track from the best-fitting video recorder that is not a screen, or the error of selection
// or of track creation.
[[nodiscard]] Expected<std::shared_ptr<Track>> selectVideo(driver::Manager& m,
                                                           const logging::Logger& log,
                                                           const MediaTrackConstraints& constraints,
                                                           CodecSelectorPtr selector);
// The same over the audio recorders.
[[nodiscard]] Expected<std::shared_ptr<Track>> selectAudio(driver::Manager& m,
                                                           const logging::Logger& log,
                                                           const MediaTrackConstraints& constraints,
                                                           CodecSelectorPtr selector);

}  // namespace lumora
