/*
 * Turns log calls into lines of text and decides which scopes may write them. The first use of
 * Factory() reads the environment into a default level and a map of scope levels; NewLogger then
 * gives a logger its level and shares the factory's writers with it. A call that passes the
 * logger's level check reaches Logger::Write, which stamps, builds and sends one line. If that
 * fails, the error writer gets a short report.
 */
#include "lumora/internal/logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace lumora::logging {
namespace {

// Writes to a descriptor that it does not own, so that loggers living until exit never close
// standard output under the stdio buffers.
class FdWriter final : public base::ByteWriter {
 public:
  FdWriter(int fd, const char* name) : fd_(fd), name_(name) {}
  // Loops because ::write may take part of the buffer: if 60 of 100 bytes go out, the next call
  // sends 40 from offset 60. On failure the count of bytes already written comes back with the
  // error.
  base::IOResult Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, Errorf("write {}: {}", name_, base::ErrnoText(errno))};
      }
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

 private:
  int fd_;
  const char* name_;
};

std::shared_ptr<base::ByteWriter> Stdout() {
  static const auto w = std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout");
  return w;
}

std::shared_ptr<base::ByteWriter> Stderr() {
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr");
  return w;
}

std::string ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Building a std::string from a null pointer is undefined, so an unset variable becomes an empty
  // string.
  return v == nullptr ? std::string() : std::string(v);
}

std::string_view Label(LogLevel at) {
  switch (at) {
    case LogLevelTrace:
      return "TRACE";
    case LogLevelDebug:
      return "DEBUG";
    case LogLevelInfo:
      return "INFO";
    case LogLevelWarn:
      return "WARNING";
    default:
      return "ERROR";
  }
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Drops the result: this sends the report of a failed write, and there is nowhere further to
// report to.
void WriteAll(base::ByteWriter& w, std::string_view text) {
  (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string_view String(LogLevel level) {
  switch (level) {
    case LogLevelDisabled:
      return "Disabled";
    case LogLevelError:
      return "Error";
    case LogLevelWarn:
      return "Warn";
    case LogLevelInfo:
      return "Info";
    case LogLevelDebug:
      return "Debug";
    case LogLevelTrace:
      return "Trace";
  }
  return "UNKNOWN";
}

Logger::Logger(std::string scope, LogLevel level, Sink sink)
    : scope_(std::move(scope)), level_(level), sink_(std::move(sink)) {
  if (!sink_.writer) sink_.writer = Stdout();
  if (!sink_.error_writer) sink_.error_writer = Stderr();
  if (!sink_.clock) sink_.clock = base::SystemNow;
}

void Logger::Write(LogLevel at, const SourceLocation& loc, std::string_view msg) const {
  using namespace std::chrono;
  const base::WallTime now = sink_.clock();
  // floor, unlike a cast, rounds down before the epoch too, which keeps `micros` within 0 to
  // 999999: -0.25 s gives second -1 and 750000.
  const auto secs = floor<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  // localtime_r fills the caller's struct, so threads logging at once share no result buffer.
  localtime_r(&t, &tm);

  std::string line;
  line.reserve(scope_.size() + msg.size() + 64);
  fmt::format_to(std::back_inserter(line), "{} {}: ", scope_, Label(at));
  if (at >= LogLevelDebug) {
    fmt::format_to(std::back_inserter(line), "{:02}:{:02}:{:02}.{:06} {}:{}: ", tm.tm_hour,
                   tm.tm_min, tm.tm_sec, micros, BaseName(loc.file_name()), loc.line());
  } else {
    fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');

  base::IOResult r =
      sink_.writer->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  if (r.err) WriteAll(*sink_.error_writer, fmt::format("Unable to log: {}\n", r.err.message()));
}

DefaultLoggerFactory::DefaultLoggerFactory() : DefaultLoggerFactory(Sink{}, Getenv{}) {}

DefaultLoggerFactory::DefaultLoggerFactory(Sink sink, Getenv getenv) : sink_(std::move(sink)) {
  if (!sink_.writer) sink_.writer = Stdout();
  if (!sink_.error_writer) sink_.error_writer = Stderr();
  if (!sink_.clock) sink_.clock = base::SystemNow;
  if (!getenv) getenv = ProcessGetenv;

  // The order matters: a later entry overwrites an earlier one, for "all" as for a single scope.
  static constexpr std::pair<const char*, LogLevel> kNames[] = {
      {"DISABLE", LogLevelDisabled}, {"ERROR", LogLevelError}, {"WARN", LogLevelWarn},
      {"INFO", LogLevelInfo},        {"DEBUG", LogLevelDebug}, {"TRACE", LogLevelTrace},
  };
  for (const auto& [name, level] : kNames) {
    std::string value = getenv(fmt::format("VORN_LOG_{}", name));
    // The fallback is chosen per level, so different levels may come from different prefixes.
    if (value.empty()) value = getenv(fmt::format("VORNS_LOG_{}", name));
    if (value.empty()) continue;
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (value == "all") {
      default_level_ = level;
      continue;
    }
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      // For "ice,dtls" the pieces are [0, 3) and from 4 on; in the last one `comma` is npos and
      // the huge count is cut at the end of the value.
      scope_levels_[value.substr(start, comma - start)] = level;
      // Must leave before the next step, as npos + 1 wraps to 0 and would start over.
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
}

LoggerPtr DefaultLoggerFactory::NewLogger(std::string scope) const {
  auto it = scope_levels_.find(scope);
  LogLevel level = it == scope_levels_.end() ? default_level_ : it->second;
  return std::make_shared<const Logger>(std::move(scope), level, sink_);
}

const DefaultLoggerFactory& Factory() {
  // Held through a pointer that is not deleted, so code running at exit can still make loggers.
  static const DefaultLoggerFactory* const factory = new DefaultLoggerFactory();
  return *factory;
}

LoggerPtr NewLogger(std::string scope) { return Factory().NewLogger(std::move(scope)); }

}  // namespace lumora::logging
