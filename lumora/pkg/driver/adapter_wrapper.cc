/*
 * Turns an adapter into a driver that has an identifier and a lifecycle state. Opening, closing
 * and recording each pass through Update, which gets the state, the target state and the adapter
 * call to make. wrapAdapter picks the video or audio wrapper by the adapter's runtime type, and
 * that wrapper passes its recorder's call to the shared record step.
 */
#include "lumora/pkg/driver/adapter_wrapper.h"

#include <uuid/uuid.h>

#include <utility>

#include "lumora/base/panic.h"

namespace lumora::driver {
namespace {

std::string newUUID() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters of text plus the terminating NUL, which the returned string leaves out.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

// The one implementation of `Driver`: an adapter behind the lifecycle state.
class adapterWrapper : public Driver {
 public:
  adapterWrapper(std::shared_ptr<Adapter> adapter, std::string id, driver::Info info)
      : adapter_(std::move(adapter)), id_(std::move(id)), info_(std::move(info)) {}

  std::string ID() const override { return id_; }
  driver::Info Info() const override { return info_; }
  State Status() const override { return state_; }

  Error Open() override {
    return Update(state_, StateOpened, [this] { return adapter_->Open(); });
  }
  Error Close() override {
    return Update(state_, StateClosed, [this] { return adapter_->Close(); });
  }
  std::vector<prop::Media> Properties() override {
    // A closed driver reports no settings, and the adapter is not asked.
    if (state_ == StateClosed) return {};
    std::vector<prop::Media> props = adapter_->Properties();
    // Overwrites whatever the adapter put there, so each setting names this driver by the same
    // identifier that ID returns.
    for (prop::Media& p : props) p.DeviceID = id_;
    return props;
  }

 protected:
  // Moves to "running" by `start`; any failure, refused or the recorder's own, closes the driver.
  template <typename ReaderPtr, typename Start>
  Expected<ReaderPtr> record(Start start) {
    // Update hands back only an Error, so the reader leaves the callable through this local, which
    // is set only when start succeeds.
    ReaderPtr reader;
    Error err = Update(state_, StateRunning, [&]() -> Error {
      Expected<ReaderPtr> r = start();
      if (!r) return r.error();
      reader = std::move(*r);
      return {};
    });
    // The result of Close is dropped so that the caller gets the error that made the recording
    // fail.
    if (err) {
      (void)Close();
      return Unexpected(err);
    }
    return reader;
  }

 private:
  std::shared_ptr<Adapter> adapter_;
  std::string id_;
  driver::Info info_;
  State state_ = StateClosed;
};

class videoAdapterWrapper final : public adapterWrapper, public VideoRecorder {
 public:
  videoAdapterWrapper(std::shared_ptr<Adapter> a, std::shared_ptr<VideoRecorder> rec,
                      std::string id, driver::Info info)
      : adapterWrapper(std::move(a), std::move(id), std::move(info)), recorder_(std::move(rec)) {}

  Expected<video::ReaderPtr> VideoRecord(prop::Media p) override {
    // p is moved from inside the callable, so start must not run more than once per recording.
    return record<video::ReaderPtr>([&] { return recorder_->VideoRecord(std::move(p)); });
  }

 private:
  // The same object as adapter_, seen through its recorder interface; both pointers share its
  // ownership.
  std::shared_ptr<VideoRecorder> recorder_;
};

class audioAdapterWrapper final : public adapterWrapper, public AudioRecorder {
 public:
  audioAdapterWrapper(std::shared_ptr<Adapter> a, std::shared_ptr<AudioRecorder> rec,
                      std::string id, driver::Info info)
      : adapterWrapper(std::move(a), std::move(id), std::move(info)), recorder_(std::move(rec)) {}

  Expected<audio::ReaderPtr> AudioRecord(prop::Media p) override {
    return record<audio::ReaderPtr>([&] { return recorder_->AudioRecord(std::move(p)); });
  }

 private:
  std::shared_ptr<AudioRecorder> recorder_;
};

}  // namespace

DriverPtr wrapAdapter(std::shared_ptr<Adapter> a, Info info) {
  std::string id = newUUID();
  // Video is tested first, so an adapter with both interfaces becomes a video driver and its audio
  // side is not exposed.
  if (auto v = std::dynamic_pointer_cast<VideoRecorder>(a)) {
    return std::make_shared<videoAdapterWrapper>(std::move(a), std::move(v), std::move(id),
                                                 std::move(info));
  }
  if (auto au = std::dynamic_pointer_cast<AudioRecorder>(a)) {
    return std::make_shared<audioAdapterWrapper>(std::move(a), std::move(au), std::move(id),
                                                 std::move(info));
  }
  Panic("adapter has to be either VideoRecorder/AudioRecorder");
}

}  // namespace lumora::driver
