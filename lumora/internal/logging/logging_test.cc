/*
 * Checks the logger and its factory by comparing the text that reaches a writer. A `Harness`
 * replaces the outside world with two recording writers, a fixed clock and a map of environment
 * variables, so a line can be predicted to the microsecond. Tests that compare whole lines also
 * need the `LoggingTest` fixture, because the time is printed in the local zone. The closing tests
 * build a `Logger` directly and then reach the process-wide factory from several threads.
 */
#include "lumora/internal/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
// Counts how often it is formatted.
struct Counted {
  int* count;
};
}  // namespace

// The base class supplies `parse`, so a plain "{}" works. Formatting gets a const reference, which
// is why the count sits behind a pointer.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace lumora::logging {
namespace {

using ::testing::ElementsAre;

// Keeps every Write as one entry, or fails them all.
class RecordingWriter final : public base::ByteWriter {
 public:
  explicit RecordingWriter(lumora::Error fail = {}) : fail_(std::move(fail)) {}
  base::IOResult Write(std::span<const uint8_t> buf) override {
    // A failed write reports zero bytes and leaves no entry, so `writes` lists just what was
    // accepted. A default `Error` tests false and lets writes through.
    if (fail_) return {0, fail_};
    writes.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }
  std::vector<std::string> writes;

 private:
  lumora::Error fail_;
};

struct Harness {
  std::shared_ptr<RecordingWriter> out = std::make_shared<RecordingWriter>();
  std::shared_ptr<RecordingWriter> err = std::make_shared<RecordingWriter>();
  std::map<std::string, std::string> env;

  // The writers are copied into the sink here, so a test that swaps one must do so before this
  // call. The lookup captures `this`, so the harness has to outlive any use of it by the factory.
  DefaultLoggerFactory Factory() const {
    // 2026-12-20 19:38:39.012345 UTC.
    auto at = base::WallTime(std::chrono::seconds(1797795519)) + std::chrono::microseconds(12345);
    return DefaultLoggerFactory(Sink{out, err, [at] { return at; }},
                                [this](const std::string& name) {
                                  auto it = env.find(name);
                                  // An absent name gives the same empty string as a variable set
                                  // to nothing, so the factory cannot tell the two apart.
                                  return it == env.end() ? std::string() : it->second;
                                });
  }
};

class LoggingTest : public ::testing::Test {
 protected:
  // Two hours east of UTC, so that a line in UTC would show.
  void SetUp() override {
    // Copied into a string at once, since the pointer from `getenv` may not survive the `setenv`
    // below. An unset variable is kept apart from an empty one, so that `TearDown` can restore
    // either.
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX counts zone offsets westward, so "-2" lies two hours ahead of UTC and the harness
    // clock's 19:38:39 prints as 21:38:39.
    setenv("TZ", "XYZ-2", 1);
    // Makes the C library read the changed variable; conversions such as `localtime_r` need not do
    // so themselves.
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST(LogLevelTest, Texts) {
  const std::pair<LogLevel, std::string_view> cases[] = {
      {LogLevelDisabled, "Disabled"},
      {LogLevelError, "Error"},
      {LogLevelWarn, "Warn"},
      {LogLevelInfo, "Info"},
      {LogLevelDebug, "Debug"},
      {LogLevelTrace, "Trace"},
      {static_cast<LogLevel>(6), "UNKNOWN"},
      {static_cast<LogLevel>(-1), "UNKNOWN"},
  };
  for (const auto& [level, text] : cases) EXPECT_EQ(String(level), text) << int(level);
}

TEST(LoggerFactoryTest, LevelsFromEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, LogLevel> want;  // scope -> level
  };
  // In the comma list, "Lumora, camera,,x" becomes "lumora", " camera" with its space, the empty
  // scope and "x", so plain "camera" stays at the default. "all" changes the default when it is
  // the whole value; inside a list it is an ordinary scope name.
  const Case cases[] = {
      {"nothing set: errors only", {}, {{"lumora", LogLevelError}, {"x", LogLevelError}}},
      {"one scope",
       {{"VORN_LOG_DEBUG", "lumora"}},
       {{"lumora", LogLevelDebug}, {"x", LogLevelError}}},
      {"second prefix when the first is unset",
       {{"VORNS_LOG_INFO", "lumora"}},
       {{"lumora", LogLevelInfo}}},
      {"second prefix when the first is empty",
       {{"VORN_LOG_INFO", ""}, {"VORNS_LOG_INFO", "lumora"}},
       {{"lumora", LogLevelInfo}}},
      {"first prefix hides the second",
       {{"VORN_LOG_TRACE", "a"}, {"VORNS_LOG_TRACE", "b"}},
       {{"a", LogLevelTrace}, {"b", LogLevelError}}},
      {"all sets the default, in any case",
       {{"VORN_LOG_WARN", "ALL"}, {"VORN_LOG_TRACE", "camera"}},
       {{"anything", LogLevelWarn}, {"camera", LogLevelTrace}}},
      {"comma list, pieces untrimmed and lowered",
       {{"VORN_LOG_DEBUG", "Lumora, camera,,x"}},
       {{"lumora", LogLevelDebug},
        {" camera", LogLevelDebug},
        {"camera", LogLevelError},
        {"", LogLevelDebug},
        {"x", LogLevelDebug}}},
      {"disable a scope", {{"VORN_LOG_DISABLE", "noisy"}}, {{"noisy", LogLevelDisabled}}},
      {"all is not a piece of a list",
       {{"VORN_LOG_DEBUG", "all,lumora"}},
       {{"all", LogLevelDebug}, {"other", LogLevelError}}},
  };
  for (const Case& c : cases) {
    // A new harness for each row keeps one row's variables out of the next.
    Harness h;
    h.env = c.env;
    DefaultLoggerFactory f = h.Factory();
    for (const auto& [scope, level] : c.want) {
      EXPECT_EQ(f.NewLogger(scope)->level(), level) << c.name << ", scope '" << scope << "'";
    }
  }
}

// `__LINE__` is read on the same source line as the logging call, so the expected location follows
// when lines are added above. That is why formatting is switched off there: a wrapped statement
// would break the match.
TEST_F(LoggingTest, LineFormatsAndLevels) {
  Harness h;
  h.env["VORN_LOG_TRACE"] = "lumora";
  auto log = h.Factory().NewLogger("lumora");
  // clang-format off
  log->Trace("t");              const int trace_line = __LINE__;
  log->Debugf("d {}", 42);      const int debug_line = __LINE__;
  log->Info("i");
  log->Warnf("w {}-{}", "a", 1);
  log->Errorf("e");
  // clang-format on
  EXPECT_THAT(
      h.out->writes,
      ElementsAre(
          fmt::format("lumora TRACE: 21:38:39.012345 logging_test.cc:{}: t\n", trace_line),
          fmt::format("lumora DEBUG: 21:38:39.012345 logging_test.cc:{}: d 42\n", debug_line),
          "lumora INFO: 2026/12/20 21:38:39 i\n", "lumora WARNING: 2026/12/20 21:38:39 w a-1\n",
          "lumora ERROR: 2026/12/20 21:38:39 e\n"));
  EXPECT_TRUE(h.err->writes.empty());
}

TEST_F(LoggingTest, WritesOnlyAtOrBelowTheLoggerLevel) {
  Harness h;
  h.env["VORN_LOG_WARN"] = "w";
  h.env["VORN_LOG_DISABLE"] = "off";
  DefaultLoggerFactory f = h.Factory();
  // "w" passes its warning and its error, "off" passes nothing, and "default" has no variable and
  // passes its error: three lines in total.
  for (const char* scope : {"w", "off", "default"}) {
    auto log = f.NewLogger(scope);
    log->Trace("t");
    log->Debugf("d");
    log->Info("i");
    log->Infof("i");
    log->Warn("w");
    log->Errorf("e");
  }
  EXPECT_THAT(h.out->writes,
              ElementsAre("w WARNING: 2026/12/20 21:38:39 w\n", "w ERROR: 2026/12/20 21:38:39 e\n",
                          "default ERROR: 2026/12/20 21:38:39 e\n"));
}

TEST_F(LoggingTest, OneWritePerLineAndNoDoubleNewline) {
  Harness h;
  auto log = h.Factory().NewLogger("s");
  // The message already ends in a newline, so none is added, and the inner ones stay within a
  // single write. The empty message below does get one.
  log->Error("\nfirst\n\nsecond\n");
  log->Error("");
  EXPECT_THAT(h.out->writes, ElementsAre("s ERROR: 2026/12/20 21:38:39 \nfirst\n\nsecond\n",
                                         "s ERROR: 2026/12/20 21:38:39 \n"));
}

TEST_F(LoggingTest, FailedWriteIsReportedOnTheErrorWriter) {
  Harness h;
  h.out = std::make_shared<RecordingWriter>(NewError("disk full"));
  auto log = h.Factory().NewLogger("s");
  log->Errorf("lost {}", 1);
  EXPECT_THAT(h.err->writes, ElementsAre("Unable to log: disk full\n"));
}

TEST(LoggerTest, FormatsOnlyWhenWritten) {
  auto out = std::make_shared<RecordingWriter>();
  // With a null clock the test cannot know the time in the line, so it checks just the ending.
  Logger log("q", LogLevelInfo, Sink{out, nullptr, nullptr});
  int formatted = 0;
  log.Debugf("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  // The count goes from 0 to 1, which shows that the skipped debug call formatted nothing and that
  // a written line formats its argument once.
  log.Infof("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_THAT(out->writes[0], ::testing::EndsWith(" counted\n"));
}

// Made during start-up, before main.
const LoggerPtr startup_logger = NewLogger("startup");

TEST(LoggerTest, ProcessFactoryIsSharedAndSafeToReachFromManyThreads) {
  ASSERT_NE(startup_logger, nullptr);
  // Compared with a second logger instead of a fixed level, so the result does not depend on how
  // the process is configured.
  EXPECT_EQ(startup_logger->level(), Factory().NewLogger("startup")->level());
  // Sized before the threads start and never resized, so the references they hold stay valid. Each
  // thread writes its own element and needs no lock.
  std::vector<const DefaultLoggerFactory*> seen(8);
  {
    // Leaving this block joins the threads, so `seen` is complete before it is read.
    std::vector<std::jthread> threads;
    for (auto& s : seen) {
      threads.emplace_back([&s] {
        s = &Factory();
        NewLogger("lumora-logging-test")->Trace("not written by default");
      });
    }
  }
  for (const auto* s : seen) EXPECT_EQ(s, &Factory());
  EXPECT_EQ(NewLogger("lumora-logging-test")->scope(), "lumora-logging-test");
}

}  // namespace
}  // namespace lumora::logging
