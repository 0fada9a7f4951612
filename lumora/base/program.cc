/*
 * Carries SIGINT from the signal handler to a queue through a pipe and a watcher thread, and
 * writes to standard output with failures reported. The pipe's write end is held in a process-wide
 * atomic, the handler's one way to find it. Shutdown depends on its order: ignore the signal,
 * withdraw the descriptor, wait out running handlers, end the watcher, then close the pipe.
 */
#include "lumora/base/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "lumora/base/stream.h"

namespace lumora::base {
namespace {

// Lock-free atomics, so that the handler may use them.
std::atomic<int> pipeFd{-1};
std::atomic<int> handlersRunning{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void handleSignal(int signo) {
  const int saved = errno;
  // Counted before the descriptor is loaded: Stop withdraws the descriptor and then waits for
  // zero, so a handler that still got the old value finishes its write before the pipe is closed.
  handlersRunning.fetch_add(1);
  const int fd = pipeFd.load();
  const unsigned char b = static_cast<unsigned char>(signo);
  if (fd >= 0) (void)!::write(fd, &b, 1);
  handlersRunning.fetch_sub(1);
  errno = saved;
}

}  // namespace

Expected<std::unique_ptr<SignalNotifier>> SignalNotifier::New(Queue<int>& sigs,
                                                              Unanswered unanswered) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Unexpected(Errorf("pipe: {}", ErrnoText(errno)));
  // The handler must never block on a full pipe; a signal that finds it full is dropped, as the
  // queue would drop it anyway.
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::unique_ptr<SignalNotifier> n(
      new SignalNotifier(sigs, std::move(unanswered), fds[0], fds[1]));
  // Published before the handler is installed, so that the first signal already finds the pipe.
  pipeFd.store(fds[1]);
  struct sigaction sa = {};
  sa.sa_handler = &handleSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGINT, &sa, nullptr) != 0) {
    // Stop makes system calls of its own, which may overwrite errno.
    const int e = errno;
    n->Stop();
    return Unexpected(Errorf("sigaction: {}", ErrnoText(e)));
  }
  return n;
}

SignalNotifier::SignalNotifier(Queue<int>& sigs, Unanswered unanswered, int readFd, int writeFd)
    : sigs_(sigs), unanswered_(std::move(unanswered)), readFd_(readFd), writeFd_(writeFd) {
  // Started in the body, once the members that watch() reads are initialized.
  watcher_ = std::thread([this] { watch(); });
}

void SignalNotifier::Stop() {
  if (!watcher_.joinable()) return;
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGINT, &sa, nullptr);
  pipeFd.store(-1);
  while (handlersRunning.load() != 0) std::this_thread::yield();
  // A zero byte tells the watcher to end; the pipe is drained by it, so room comes.
  const unsigned char stop = 0;
  while (::write(writeFd_, &stop, 1) != 1) {
    pollfd p = {writeFd_, POLLOUT, 0};
    (void)::poll(&p, 1, 100);
  }
  watcher_.join();
  ::close(readFd_);
  ::close(writeFd_);
}

void SignalNotifier::watch() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point queuedAt;
  // Without `repeat`: a signal was queued and its wait is being timed.
  bool timing = false;
  unsigned char buf[64];
  for (;;) {
    int timeoutMs = -1;
    // Rounded up because a timeout of poll counts as the full wait: with 0.4 ms left, rounding
    // down would give 0 and fire early. The clamp below matters too, since poll takes a negative
    // timeout as endless.
    if (timing) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(queuedAt + unanswered_.after - Clock::now());
      timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd p = {readFd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timing = false;
      // An empty queue means the signal was taken in time.
      if (sigs_.size() > 0 && unanswered_.onUnanswered) unanswered_.onUnanswered();
      continue;
    }
    const ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      // No signal has number 0, so this byte can only come from Stop.
      if (buf[i] == 0) return;
      // With `repeat`, a queue of capacity 1 and `after` at 1000 ms: a signal at 0 ms is queued,
      // one at 400 ms is dropped silently, one at 1200 ms is dropped and runs the callback.
      if (sigs_.TrySend(buf[i])) {
        queuedAt = Clock::now();
        timing = !unanswered_.repeat;
      } else if (unanswered_.repeat && Clock::now() - queuedAt >= unanswered_.after &&
                 unanswered_.onUnanswered) {
        unanswered_.onUnanswered();
      }
    }
  }
}

void IgnoreBrokenPipes() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGPIPE, &sa, nullptr);
}

Error WriteStandardOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("write standard output: {}", ErrnoText(errno));
    if (n == 0) return NewError("write standard output: nothing written");
    // A write may take just part of the text; the loop goes on with what is left.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace lumora::base
