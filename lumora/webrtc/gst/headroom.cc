#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lumora/webrtc/gst/headroom_internal.h"

namespace lumora::gst::internal {
namespace {

// The whole of a small file (of /proc or /sys), or nothing when it cannot be read.
std::optional<std::string> readSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

std::optional<int64_t> number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The text after "Key:" on its line of a /proc status file.
std::string_view field(std::string_view status, std::string_view key) {
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return {};
}

// The first number of a field such as "Uid:\t1000\t1000\t1000\t1000".
std::optional<int64_t> firstNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  const size_t end = text.find_first_of(" \t");
  return number(text.substr(0, end));
}

// Entries of a directory, "." and ".." left out; nothing when it cannot be read.
std::optional<int64_t> entries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return std::nullopt;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

int64_t fdRoom() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kUnlimited;
  // The directory's own descriptor is counted too: it is open while the entries are read.
  const std::optional<int64_t> open = entries("/proc/self/fd");
  if (!open) return kUnlimited;
  return static_cast<int64_t>(lim.rlim_cur) - *open;
}

// Whether the kernel holds this process to RLIMIT_NPROC.
bool nprocApplies(std::string_view status) {
  if (::getuid() == 0) return false;
  const std::string_view caps = field(status, "CapEff");
  std::string_view hex = caps;
  while (!hex.empty() && (hex.front() == ' ' || hex.front() == '\t')) hex.remove_prefix(1);
  while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\n')) hex.remove_suffix(1);
  uint64_t eff = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), eff, 16);
  if (ec != std::errc() || hex.empty()) return true;
  constexpr uint64_t kSysAdmin = uint64_t{1} << 21;
  constexpr uint64_t kSysResource = uint64_t{1} << 24;
  return (eff & (kSysAdmin | kSysResource)) == 0;
}

// Threads of every process whose real user is ours.
std::optional<int64_t> userThreads() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return std::nullopt;
  const int64_t uid = ::getuid();
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::optional<std::string> status =
        readSmall(std::string("/proc/") + e->d_name + "/status");
    if (!status) continue;  // ended meanwhile
    if (firstNumber(field(*status, "Uid")) != uid) continue;
    n += firstNumber(field(*status, "Threads")).value_or(1);
  }
  ::closedir(d);
  return n;
}

int64_t nprocRoom() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NPROC, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kUnlimited;
  const std::optional<std::string> status = readSmall("/proc/self/status");
  if (!status || !nprocApplies(*status)) return kUnlimited;
  const std::optional<int64_t> used = userThreads();
  if (!used) return kUnlimited;
  return static_cast<int64_t>(lim.rlim_cur) - *used;
}

// The room under a cgroup's limit, from the text of its pids.max ("max" or a number) and
// pids.current.
int64_t cgroupRoom(std::string_view max, std::string_view current) {
  const std::optional<int64_t> m = number(max);
  const std::optional<int64_t> c = number(current);
  if (!m || !c) return kUnlimited;
  return *m - *c;
}

// The least room under pids.max along `path` (a cgroup of the hierarchy mounted at `root`) and
// every cgroup above it.
int64_t roomAlong(const std::string& root, std::string path) {
  int64_t room = kUnlimited;
  for (;;) {
    const std::string dir = root + (path == "/" ? std::string() : path);
    const std::optional<std::string> max = readSmall(dir + "/pids.max");
    const std::optional<std::string> current = readSmall(dir + "/pids.current");
    if (max && current) room = std::min(room, cgroupRoom(*max, *current));
    if (path == "/") return room;
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// The room under the pids controller of the process's cgroups: the unified hierarchy's
// ("0::/path") and a version 1 pids hierarchy's ("N:pids:/path"), where there is one.
int64_t cgroupRoom() {
  const std::optional<std::string> self = readSmall("/proc/self/cgroup");
  if (!self) return kUnlimited;
  int64_t room = kUnlimited;
  for (size_t at = 0; at < self->size();) {
    size_t end = self->find('\n', at);
    if (end == std::string::npos) end = self->size();
    const std::string_view line = std::string_view(*self).substr(at, end - at);
    at = end + 1;
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos || c2 + 1 >= line.size() || line[c2 + 1] != '/') continue;
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string path(line.substr(c2 + 1));
    if (controllers.empty()) {
      room = std::min(room, roomAlong("/sys/fs/cgroup", path));
    } else if (controllers == "pids") {
      room = std::min(room, roomAlong("/sys/fs/cgroup/pids", path));
    }
  }
  return room;
}

}  // namespace

Headroom MeasureHeadroom() {
  Headroom h;
  h.fds = fdRoom();
  h.threads = std::min(nprocRoom(), cgroupRoom());
  return h;
}

}  // namespace lumora::gst::internal
