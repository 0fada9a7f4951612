/*
 * Checks the driver state machine on its own, then through drivers that a Manager wraps around
 * fake adapters, and last the filters and discoveries behind a query. A test usually keeps both
 * the fake and the driver made from it: it operates the driver, then reads the fake's counters to
 * see which calls got through. Fake and test share the object, so an error set on it between two
 * calls takes effect at the next one. An Error converts to true when it holds a failure, so
 * EXPECT_FALSE(d->Open()) expects success. Tests that need a registry make their own Manager, so
 * no drivers carry over from one to the next.
 */
#include "lumora/pkg/driver/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lumora/pkg/driver/filter.h"
#include "lumora/pkg/driver/manager.h"

namespace lumora::driver {
namespace {

// Counts the calls it gets and answers with the errors it is given.
class FakeAdapter : public Adapter {
 public:
  Error Open() override {
    // Counted before the answer is given, so calls that fail count as well.
    ++opens;
    return open_err;
  }
  Error Close() override {
    ++closes;
    return close_err;
  }
  std::vector<prop::Media> Properties() override { return props; }

  // A count that stays put after a refused step shows that the driver stopped the request before
  // it reached the adapter.
  int opens = 0, closes = 0, records = 0;
  // Empty by default, which means success. A test sets one to make the matching call fail from
  // then on.
  Error open_err, close_err, record_err;
  std::vector<prop::Media> props;
};

class FakeVideo final : public FakeAdapter, public VideoRecorder {
 public:
  Expected<video::ReaderPtr> VideoRecord(prop::Media p) override {
    ++records;
    // Stored before the error check, so the setting of a failing request is kept too.
    last = p;
    if (record_err) return Unexpected(record_err);
    return reader;
  }
  // One reader per fake, handed out on each successful request, so a test can compare pointers and
  // see that the driver passes on the adapter's own reader.
  video::ReaderPtr reader = video::NewReaderFunc([] { return video::ReadResult{}; });
  prop::Media last;
};

// Makes a new reader for each request, so a test can check that one came back but not which one.
class FakeAudio final : public FakeAdapter, public AudioRecorder {
 public:
  Expected<audio::ReaderPtr> AudioRecord(prop::Media) override {
    ++records;
    if (record_err) return Unexpected(record_err);
    return audio::NewReaderFunc([] { return audio::ReadResult{}; });
  }
};

// Implements both recorder interfaces, to show which facet the driver picks. Its null readers do
// no harm because the tests look at the facets and never record with it.
class FakeBoth final : public FakeAdapter, public VideoRecorder, public AudioRecorder {
 public:
  Expected<video::ReaderPtr> VideoRecord(prop::Media) override { return video::ReaderPtr(); }
  Expected<audio::ReaderPtr> AudioRecord(prop::Media) override { return audio::ReaderPtr(); }
};

// Has neither recorder interface, which registration must refuse.
class NoRecorder final : public FakeAdapter {};

// Registers `a` in a fresh manager and returns its driver.
DriverPtr Register(Manager& m, std::shared_ptr<Adapter> a, Info info = {"fake", "camera", 0}) {
  // Registering reports just an error, so the new driver is found by difference: whatever the
  // second query returns that the first did not. This needs no assumption about the order of query
  // results, and it works when the manager already holds drivers or the same adapter is registered
  // twice.
  std::set<DriverPtr> before;
  for (const DriverPtr& d : m.Query(nullptr)) before.insert(d);
  EXPECT_FALSE(m.Register(std::move(a), std::move(info)));
  for (const DriverPtr& d : m.Query(nullptr)) {
    if (!before.contains(d)) return d;
  }
  ADD_FAILURE() << "no new driver";
  return nullptr;
}

// Canonical lower-case text of a version 4 (random) UUID.
bool IsUUID4(std::string_view id) {
  // 32 hexadecimal digits and 4 hyphens. Checking the length first also keeps the fixed indexes 14
  // and 19 below within the text.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the version digit. Index 19 holds the variant, whose top two bits are 10, which
  // leaves 8, 9, a and b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(StateTest, Table) {
  struct Case {
    State from, to;
    const char* err;  // empty: allowed
  };
  const Case cases[] = {
      {StateClosed, StateOpened, ""},
      {StateOpened, StateOpened, "invalid state: driver is already opened"},
      {StateRunning, StateOpened, "invalid state: driver is already opened"},
      {StateClosed, StateRunning, "invalid state: driver is closed"},
      {StateOpened, StateRunning, ""},
      {StateRunning, StateRunning, "invalid state: driver is already running"},
      {StateClosed, StateClosed, ""},
      {StateOpened, StateClosed, ""},
      {StateRunning, StateClosed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.from, c.to));
    State s = c.from;
    int ran = 0;
    Error err = Update(s, c.to, [&] {
      ++ran;
      return Error();
    });
    EXPECT_EQ(err.message(), c.err);
    // `*c.err` is the first character of the expected message, so it is zero, hence false, for the
    // empty text of an allowed step. Closed to running has a message: the state stays closed and
    // the action runs 0 times. Closed to opened has none: the state becomes opened and the action
    // runs once.
    EXPECT_EQ(s, *c.err ? c.from : c.to);
    EXPECT_EQ(ran, *c.err ? 0 : 1);

    // A refused step never reaches its action, so it has no action failure to check.
    if (*c.err) continue;
    // An allowed step whose action fails keeps the state and returns the action's error.
    s = c.from;
    Error boom = NewError("boom");
    EXPECT_EQ(Update(s, c.to, [&] { return boom; }), boom);
    EXPECT_EQ(s, c.from);
  }
}

TEST(DriverTest, OpenTwiceAndFailingOpen) {
  Manager m;
  auto a = std::make_shared<FakeVideo>();
  DriverPtr d = Register(m, a);
  EXPECT_EQ(d->Status(), StateClosed);
  EXPECT_FALSE(d->Open());
  EXPECT_EQ(d->Status(), StateOpened);
  EXPECT_EQ(d->Open().message(), "invalid state: driver is already opened");
  EXPECT_EQ(a->opens, 1);

  auto bad = std::make_shared<FakeVideo>();
  bad->open_err = NewError("no device");
  DriverPtr b = Register(m, bad);
  // Compared with the Error itself rather than its text, since the driver must hand the adapter's
  // error on unchanged.
  EXPECT_EQ(b->Open(), bad->open_err);
  EXPECT_EQ(b->Status(), StateClosed);
}

TEST(DriverTest, CloseAlwaysRunsTheAdapterAndPassesItsError) {
  Manager m;
  auto a = std::make_shared<FakeVideo>();
  DriverPtr d = Register(m, a);
  // The driver was never opened, yet closing it succeeds and still reaches the adapter, as does
  // the repeat.
  EXPECT_FALSE(d->Close());
  EXPECT_FALSE(d->Close());
  EXPECT_EQ(a->closes, 2);

  ASSERT_FALSE(d->Open());
  a->close_err = NewError("stuck");
  EXPECT_EQ(d->Close(), a->close_err);
  // The failed close leaves the state as it was, so the driver still counts as opened.
  EXPECT_EQ(d->Status(), StateOpened);
}

TEST(DriverTest, RecordingStatesAndFailureClose) {
  Manager m;
  auto a = std::make_shared<FakeVideo>();
  DriverPtr d = Register(m, a);
  auto rec = AsVideoRecorder(d);
  ASSERT_NE(rec, nullptr);

  // On a closed driver: refused, recorder not called, the driver is closed (again).
  auto r = rec->VideoRecord({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid state: driver is closed");
  EXPECT_EQ(a->records, 0);
  // Even a request refused on a closed driver closes it. The counts further down build on this
  // one: 2 after the refused second recording, 3 after the recorder's own failure.
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(d->Status(), StateClosed);

  // Open, record: the adapter's own reader, with the requested setting.
  ASSERT_FALSE(d->Open());
  prop::Media want;
  want.Video.Width = 640;
  r = rec->VideoRecord(want);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, a->reader);
  EXPECT_EQ(a->last, want);
  EXPECT_EQ(d->Status(), StateRunning);

  // A second record request is refused and closes the driver.
  r = rec->VideoRecord(want);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid state: driver is already running");
  EXPECT_EQ(a->records, 1);
  EXPECT_EQ(a->closes, 2);
  EXPECT_EQ(d->Status(), StateClosed);

  // The recorder's own failure is passed through unchanged and also closes.
  ASSERT_FALSE(d->Open());
  a->record_err = NewError("busy");
  r = rec->VideoRecord(want);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), a->record_err);
  EXPECT_EQ(a->closes, 3);
  EXPECT_EQ(d->Status(), StateClosed);

  // When that close fails too, the driver stays where the failed request left it.
  ASSERT_FALSE(d->Open());
  a->close_err = NewError("stuck");
  r = rec->VideoRecord(want);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), a->record_err);
  // The failed recording never left opened, and the failed close could not move it to closed. The
  // caller gets the recording's error, not "stuck".
  EXPECT_EQ(d->Status(), StateOpened);
}

TEST(DriverTest, AudioRecordingFollowsTheSameStates) {
  Manager m;
  auto a = std::make_shared<FakeAudio>();
  DriverPtr d = Register(m, a);
  auto rec = AsAudioRecorder(d);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->AudioRecord({}).error().message(), "invalid state: driver is closed");
  // Needed even after the refused request above, which left the driver closed.
  ASSERT_FALSE(d->Open());
  auto r = rec->AudioRecord({});
  ASSERT_TRUE(r);
  EXPECT_NE(*r, nullptr);
  EXPECT_EQ(d->Status(), StateRunning);
  EXPECT_EQ(rec->AudioRecord({}).error().message(), "invalid state: driver is already running");
  EXPECT_EQ(d->Status(), StateClosed);
}

TEST(DriverTest, PropertiesOnlyWhenOpenWithTheDriverID) {
  Manager m;
  auto a = std::make_shared<FakeVideo>();
  a->props.resize(2);
  // Must not show through: the driver replaces it with its own identifier, and fills in the second
  // entry, which has none.
  a->props[0].DeviceID = "adapter's own";
  a->props[0].Video.Width = 1280;
  a->props[1].Video.Width = 640;
  DriverPtr d = Register(m, a);
  EXPECT_TRUE(d->Properties().empty());
  ASSERT_FALSE(d->Open());
  std::vector<prop::Media> props = d->Properties();
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0].Video.Width, 1280);
  EXPECT_EQ(props[1].Video.Width, 640);
  for (const prop::Media& p : props) EXPECT_EQ(p.DeviceID, d->ID());
  ASSERT_FALSE(d->Close());
  EXPECT_TRUE(d->Properties().empty());
}

TEST(DriverTest, InfoIdentifiersAndFacets) {
  Manager m;
  auto a = std::make_shared<FakeVideo>();
  DriverPtr d1 = Register(m, a, {"cam", "camera", 1.5f});
  // The same adapter again: each registration makes a separate driver with its own identifier.
  DriverPtr d2 = Register(m, a, {"cam", "camera", 1.5f});
  DriverPtr au = Register(m, std::make_shared<FakeAudio>(), {"mic", "microphone", 0});
  DriverPtr both = Register(m, std::make_shared<FakeBoth>());

  for (const DriverPtr& d : {d1, d2, au, both}) EXPECT_TRUE(IsUUID4(d->ID())) << d->ID();
  // Checks the helper itself: upper-case digits fail here, and on the next line a version digit of
  // 1 does.
  EXPECT_FALSE(IsUUID4("9B2F0C1E-6A4D-4C3B-8E2F-0A1B2C3D4E5F"));
  EXPECT_FALSE(IsUUID4("9b2f0c1e-6a4d-1c3b-8e2f-0a1b2c3d4e5f"));
  EXPECT_NE(d1->ID(), d2->ID());
  EXPECT_NE(d1, d2);
  EXPECT_EQ(d1->Info().Label, "cam");
  EXPECT_EQ(d1->Info().DeviceType, "camera");
  EXPECT_EQ(d1->Info().Priority, 1.5f);

  EXPECT_NE(AsVideoRecorder(d1), nullptr);
  EXPECT_EQ(AsAudioRecorder(d1), nullptr);
  EXPECT_EQ(AsVideoRecorder(au), nullptr);
  EXPECT_NE(AsAudioRecorder(au), nullptr);
  EXPECT_NE(AsVideoRecorder(both), nullptr);
  // An adapter with both interfaces is registered as a video recorder, so its audio side cannot be
  // reached through the driver.
  EXPECT_EQ(AsAudioRecorder(both), nullptr);
}

TEST(DriverDeathTest, AdapterWithoutRecorderStops) {
  Manager m;
  EXPECT_DEATH((void)m.Register(std::make_shared<NoRecorder>(), {}),
               "adapter has to be either VideoRecorder/AudioRecorder");
  // A null adapter stops the process with the same message as one without a recorder.
  EXPECT_DEATH((void)m.Register(nullptr, {}),
               "adapter has to be either VideoRecorder/AudioRecorder");
}

TEST(FilterTest, QueryWithFilters) {
  Manager m;
  DriverPtr cam = Register(m, std::make_shared<FakeVideo>(), {"cam", "camera", 0});
  DriverPtr screen = Register(m, std::make_shared<FakeVideo>(), {"scr", "screen", 0});
  DriverPtr mic = Register(m, std::make_shared<FakeAudio>(), {"mic", "microphone", 0});
  auto query = [&](const FilterFn& f) {
    std::vector<DriverPtr> got = m.Query(f);
    // Collected into a set, so the expectations do not depend on the order of the results.
    return std::set<DriverPtr>(got.begin(), got.end());
  };
  using Set = std::set<DriverPtr>;
  // With no conditions nothing can reject a driver, so all three pass, and the negation below
  // passes none. A null filter also lets all through.
  EXPECT_EQ(query(FilterAnd()), (Set{cam, screen, mic}));
  EXPECT_EQ(query(FilterNot(FilterAnd())), Set{});
  EXPECT_EQ(query(nullptr), (Set{cam, screen, mic}));
  EXPECT_EQ(query(FilterVideoRecorder()), (Set{cam, screen}));
  EXPECT_EQ(query(FilterAudioRecorder()), Set{mic});
  EXPECT_EQ(query(FilterDeviceType("camera")), Set{cam});
  // Device types are compared exactly, including case.
  EXPECT_EQ(query(FilterDeviceType("Camera")), Set{});
  EXPECT_EQ(query(FilterDeviceType(Screen)), Set{screen});  // the named constants, as they are
  EXPECT_EQ(query(FilterDeviceType(Camera)), Set{cam});
  EXPECT_EQ(query(FilterAnd({FilterVideoRecorder(), FilterNot(FilterDeviceType("screen"))})),
            Set{cam});
}

TEST(FilterTest, AndStopsAtTheFirstRejection) {
  Manager m;
  DriverPtr d = Register(m, std::make_shared<FakeVideo>());
  std::vector<int> calls;
  auto f = [&](int n, bool answer) {
    // `n` and `answer` are copied because they are gone once `f` returns, while `calls` outlives
    // the filters and is shared by them to log the order.
    return [&calls, n, answer](const DriverPtr&) {
      calls.push_back(n);
      return answer;
    };
  };
  EXPECT_FALSE(FilterAnd({f(1, true), f(2, false), f(3, true)})(d));
  // The third filter is missing from the log, since the second one's false already settled the
  // answer.
  EXPECT_THAT(calls, ::testing::ElementsAre(1, 2));
  calls.clear();
  EXPECT_TRUE(FilterAnd({f(1, true), f(2, true)})(d));
  EXPECT_THAT(calls, ::testing::ElementsAre(1, 2));
}

// Discoveries run at every query, in the order added, and may register and unregister; a
// discovery that queries does not run itself again.
TEST(ManagerTest, QueriesRunTheDiscoveriesThatKeepTheRegistryCurrent) {
  Manager m;
  std::vector<std::string> present = {"a", "b"};
  std::map<std::string, std::string> ids;  // label -> driver identifier
  int runs = 0;
  m.AddDiscovery([&](Manager& mm) -> Error {
    ++runs;
    (void)mm.Query(nullptr);  // no recursion
    for (const std::string& label : present) {
      // A label that already has a driver is skipped, so a device that stays keeps its identifier
      // across queries.
      if (!ids.contains(label)) {
        ids[label] = mm.RegisterDriver(std::make_shared<FakeVideo>(), {label, "t", 0})->ID();
      }
    }
    for (auto it = ids.begin(); it != ids.end();) {
      if (std::find(present.begin(), present.end(), it->first) != present.end()) {
        ++it;
      } else {
        EXPECT_TRUE(mm.Unregister(it->second));
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        it = ids.erase(it);
      }
    }
    return Error();
  });
  // Each call is a query and so runs the discovery again. Sorting makes the result independent of
  // the registry's order.
  auto labels = [&] {
    std::vector<std::string> out;
    for (const DriverPtr& d : m.Query(nullptr)) out.push_back(d->Info().Label);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(labels(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(runs, 1);  // the query ran it; the query inside it did not
  const std::string id_a = ids["a"];
  // Taken while "b" is still registered. This pointer keeps the driver alive after the next query
  // drops it.
  DriverPtr held = m.Find(ids["b"]);
  present = {"a", "c"};
  // This one query registers "c", unregisters "b" and leaves "a" alone.
  EXPECT_EQ(labels(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids["a"], id_a) << "a device that stays keeps its driver";
  EXPECT_EQ(m.Find(held->ID()), nullptr);
  // The discovery has already removed it, so a second removal finds nothing and returns false.
  EXPECT_FALSE(m.Unregister(held->ID()));
  // Whoever holds an unregistered driver can still operate it.
  EXPECT_EQ(held->Open(), Error());
  EXPECT_EQ(held->Close(), Error());
}

TEST(ManagerTest, ADiscoveryErrorIsReportedAndTheOthersStillRun) {
  Manager m;
  int second = 0;
  m.AddDiscovery([](Manager&) { return NewError("listing failed"); });
  m.AddDiscovery([&](Manager&) {
    ++second;
    return Error();
  });
  EXPECT_EQ(m.Discover().message(), "listing failed");
  EXPECT_EQ(second, 1);
  // A query does not report the discovery's error: it returns what is registered, here nothing,
  // and still runs the second discovery.
  EXPECT_TRUE(m.Query(nullptr).empty());
  EXPECT_EQ(second, 2);
}

}  // namespace
}  // namespace lumora::driver
