// What command-line programs built on the library share: Ctrl+C delivered as an item of a queue,
// and messages on standard output whose failed writes are errors rather than lost text or a death
// by SIGPIPE.
//
// Signal handlers may not lock a queue's mutex, so `SignalNotifier`'s handler only writes the
// signal's number into a pipe (write(2) is async-signal-safe) and a watcher thread moves what
// arrives there into the queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "lumora/base/error.h"
#include "lumora/base/expected.h"
#include "lumora/base/queue.h"

namespace lumora::base {

// Turns SIGINT into items of `sigs`, each put in if there is room and dropped otherwise. While a
// notifier exists SIGINT no longer ends the process; once it is stopped, SIGINT is ignored. One
// notifier at a time; `sigs` must outlive it.
//
// A program that looks into the queue only when a frame comes would leave Ctrl+C unanswered for
// as long as its camera sends nothing. A signal counts as unanswered once it has waited `after` in
// the queue; `onUnanswered` then runs on the watcher thread (typically to end the process at once):
// with `repeat` set only when a further SIGINT comes while one is unanswered, otherwise as soon as
// the first has waited that long.
class SignalNotifier {
 public:
  struct Unanswered {
    std::chrono::milliseconds after{1000};
    bool repeat = true;
    std::function<void()> onUnanswered;
  };

  [[nodiscard]] static Expected<std::unique_ptr<SignalNotifier>> New(Queue<int>& sigs,
                                                                     Unanswered unanswered);

  ~SignalNotifier() { Stop(); }
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

  // Ignores SIGINT from now on, waits for a handler still running, and ends the watcher.
  void Stop();

 private:
  SignalNotifier(Queue<int>& sigs, Unanswered unanswered, int readFd, int writeFd);
  void watch();

  Queue<int>& sigs_;
  const Unanswered unanswered_;
  const int readFd_;
  const int writeFd_;
  std::thread watcher_;
};

// Makes writes to a closed pipe or socket fail with EPIPE instead of ending the process.
void IgnoreBrokenPipes();

// Writes all of `text` to standard output, past any stdio buffer. The error names the failure:
// "write standard output: no space left on device".
[[nodiscard]] Error WriteStandardOutput(std::string_view text);

// A program's messages on standard output, for programs whose work must not stop because a
// message is lost (a recording goes on to its end and is closed properly): `Say` keeps the first
// failure, which the program reports once its work is done. One thread at a time.
class Messages {
 public:
  void Say(std::string_view text) {
    if (Error err = WriteStandardOutput(text); err && !failed_) failed_ = std::move(err);
  }
  // The first failed write, or none.
  [[nodiscard]] const Error& failed() const { return failed_; }

 private:
  Error failed_;
};

}  // namespace lumora::base
