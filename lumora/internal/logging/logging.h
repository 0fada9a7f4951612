// Leveled, scoped loggers.
//
// One process-wide factory (`Factory()`) decides the level of every scope once, when it is made,
// from the environment: for each level name DISABLE, ERROR, WARN, INFO, DEBUG and TRACE it reads
// VORN_LOG_<NAME>, or VORNS_LOG_<NAME> when that is empty or unset. The value is lowered in case;
// "all" makes that level the default level, anything else is a comma-separated list of scopes
// (pieces are not trimmed) that get that level. Without any variable every scope logs errors
// only. When two variables name the same scope, the later level in the list above wins.
//
//   auto log = logging::NewLogger("camera");
//   log->Debugf("opened {} at {}x{}", name, w, h);   // fmt syntax, not printf
//
// The format of the `f` calls is checked at compile time, so it must be a literal (or constexpr);
// log text made at run time goes through the plain calls (`log->Debug(text)`), which never
// interpret braces.
//
// Each logged line is written with one `Write` to the factory's writer (standard output by
// default); when that write fails, "Unable to log: <error>" goes to standard error. Trace and
// debug lines carry the local time with microseconds and the caller's file base name and line;
// info, warning and error lines carry the local date and time. Loggers are immutable and may be
// used from any thread; the factory is safe to reach from other files' start-up code.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#if __has_include(<source_location>)
#include <source_location>
#endif

#include "lumora/base/clock.h"
#include "lumora/base/stream.h"

namespace lumora::logging {

enum LogLevel : int {
  LogLevelDisabled = 0,
  LogLevelError = 1,
  LogLevelWarn = 2,
  LogLevelInfo = 3,
  LogLevelDebug = 4,
  LogLevelTrace = 5,
};

// "Disabled", "Error", "Warn", "Info", "Debug", "Trace"; "UNKNOWN" for any other value.
std::string_view String(LogLevel level);

// The caller's position, taken by default arguments. std::source_location where the standard
// library offers it (not to clang 14 with libstdc++ 12); the compiler builtins otherwise.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

// A compile-time checked fmt format string together with the position of the call that names it.
template <typename... Args>
struct FormatAt {
  template <typename S>
  requires std::convertible_to<const S&, fmt::format_string<Args...>>
  consteval FormatAt(const S& s, SourceLocation l = SourceLocation::current())
      : format(s), loc(l) {}

  fmt::format_string<Args...> format;
  SourceLocation loc;
};

// Where log lines go and when they are stamped. Tests replace any of these.
struct Sink {
  std::shared_ptr<base::ByteWriter> writer;        // the log lines
  std::shared_ptr<base::ByteWriter> error_writer;  // "Unable to log: ..." reports
  base::WallClock clock;                           // time stamps, shown in local time
};

// A logger of one scope. A call writes only when the logger's level is at least the call's level.
// The plain calls write the message unchanged; the `f` calls format in fmt syntax first (and only
// when the line is written). A newline ends the line unless the message ends with one.
class Logger {
 public:
  Logger(std::string scope, LogLevel level, Sink sink);

  const std::string& scope() const { return scope_; }
  LogLevel level() const { return level_; }
  bool Enabled(LogLevel at) const { return level_ >= at && at > LogLevelDisabled; }

  void Trace(std::string_view msg, SourceLocation loc = SourceLocation::current()) const {
    Log(LogLevelTrace, loc, msg);
  }
  void Debug(std::string_view msg, SourceLocation loc = SourceLocation::current()) const {
    Log(LogLevelDebug, loc, msg);
  }
  void Info(std::string_view msg, SourceLocation loc = SourceLocation::current()) const {
    Log(LogLevelInfo, loc, msg);
  }
  void Warn(std::string_view msg, SourceLocation loc = SourceLocation::current()) const {
    Log(LogLevelWarn, loc, msg);
  }
  void Error(std::string_view msg, SourceLocation loc = SourceLocation::current()) const {
    Log(LogLevelError, loc, msg);
  }

  template <typename... Args>
  void Tracef(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(LogLevelTrace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(LogLevelDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(LogLevelInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(LogLevelWarn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(LogLevelError, f, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void Logf(LogLevel at, const FormatAt<std::type_identity_t<Args>...>& f, Args&&... args) const {
    if (!Enabled(at)) return;
    Write(at, f.loc, fmt::format(f.format, std::forward<Args>(args)...));
  }
  void Log(LogLevel at, const SourceLocation& loc, std::string_view msg) const {
    if (Enabled(at)) Write(at, loc, msg);
  }
  void Write(LogLevel at, const SourceLocation& loc, std::string_view msg) const;

  std::string scope_;
  LogLevel level_;
  Sink sink_;
};

using LoggerPtr = std::shared_ptr<const Logger>;

// Reads a variable of the environment; empty when it is unset.
using Getenv = std::function<std::string(const std::string& name)>;

// Makes the loggers of all scopes with the levels that the environment chose.
class DefaultLoggerFactory {
 public:
  // Standard output, standard error, the system clock and the process environment.
  DefaultLoggerFactory();
  // Any empty member of `sink` and an empty `getenv` take the defaults above.
  DefaultLoggerFactory(Sink sink, Getenv getenv);

  [[nodiscard]] LoggerPtr NewLogger(std::string scope) const;

  LogLevel DefaultLogLevel() const { return default_level_; }
  const std::map<std::string, LogLevel, std::less<>>& ScopeLevels() const { return scope_levels_; }

 private:
  Sink sink_;
  LogLevel default_level_ = LogLevelError;
  std::map<std::string, LogLevel, std::less<>> scope_levels_;
};

// The process-wide factory, made on first use and never destroyed.
const DefaultLoggerFactory& Factory();

// The logger of `scope` from the process-wide factory.
[[nodiscard]] LoggerPtr NewLogger(std::string scope);

}  // namespace lumora::logging
