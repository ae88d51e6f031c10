// The check while the application runs (checkInterval): its timer on a clock the test sets, so that days pass
// in milliseconds, and what the check does against a real HTTPS server, real signatures and a bundle in a
// temporary folder; the dialogs and windows are the recording platform's.
#include "UpdaterHarness.h"
#include "UpdaterTestSupport.h"

#include "updater/core/Trial.h"
#include "updater/drivers/PeriodicCheck.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

using namespace quorbel;
using namespace quorbel::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::milliseconds;
using updater::PeriodicCheck;
using updater::PeriodicClock;

namespace {

// A clock that moves only when the test says, and that shows what the timer waits for.
class TestClock {
  public:
    PeriodicClock clock() {
        return {[this] {
                    std::lock_guard lock(m_mutex);
                    return m_now;
                },
                [this](milliseconds until, std::stop_token stop) {
                    std::unique_lock lock(m_mutex);
                    ++m_waits;
                    m_waiting = until;
                    m_changed.notify_all();
                    bool reached = m_changed.wait(lock, stop, [&] { return m_now >= until; });
                    m_waiting.reset();
                    m_changed.notify_all();
                    return reached;
                }};
    }

    void set(milliseconds now) {
        {
            std::lock_guard lock(m_mutex);
            m_now = now;
        }
        m_changed.notify_all();
    }
    milliseconds now() {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    // Runs the platform's main-thread jobs until the timer has begun its wait number `count` (the first is
    // 1): the time it waits for; none when it did not come.
    std::optional<milliseconds> wait_number(RecordingPlatform& platform, int count) {
        std::optional<milliseconds> until;
        platform.run_until(
            [&] {
                std::lock_guard lock(m_mutex);
                if (m_waits >= count && m_waiting)
                    until = m_waiting;
                return until.has_value();
            },
            30s);
        return until;
    }
    // Runs the platform's main-thread jobs until the timer waits: the number of that wait and its time.
    std::optional<std::pair<int, milliseconds>> current_wait(RecordingPlatform& platform) {
        std::optional<std::pair<int, milliseconds>> wait;
        platform.run_until(
            [&] {
                std::lock_guard lock(m_mutex);
                if (m_waiting)
                    wait.emplace(m_waits, *m_waiting);
                return wait.has_value();
            },
            30s);
        return wait;
    }
    // The same without a platform, for the timer alone.
    std::optional<milliseconds> wait_number(int count) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, 30s, [&] { return m_waits >= count && m_waiting; }))
            return std::nullopt;
        return m_waiting;
    }

    int waits() {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }
    // Whether the timer waits now.
    bool waiting() {
        std::lock_guard lock(m_mutex);
        return m_waiting.has_value();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    milliseconds m_now = 1000h; // any moment since boot
    std::optional<milliseconds> m_waiting;
    int m_waits = 0;
};

} // namespace

// At most two hours either way, and at most a twelfth of the interval.
TEST(PeriodicTimer, TheOffsetStaysWithinTwoHoursAndATwelfthOfTheInterval) {
    struct Row {
        std::chrono::hours interval;
        double unit;
        milliseconds offset;
    };
    const Row rows[] = {
        {24h, 0.0, -2h},  {24h, 1.0, 2h},   {24h, 0.5, 0ms},  {24h, 0.75, 1h},
        {168h, 0.0, -2h}, {168h, 1.0, 2h},  {1h, 0.0, -5min}, {1h, 1.0, 5min},
        {12h, 1.0, 1h},   {24h, -3.0, -2h}, {24h, 7.0, 2h},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.interval.count()) + " h at " + std::to_string(row.unit));
        EXPECT_EQ(updater::periodic_offset(row.interval, row.unit), row.offset);
    }
    // Drawn: within the same bounds, and not the same for every copy.
    std::set<milliseconds::rep> drawn;
    for (int i = 0; i < 64; ++i) {
        auto offset = updater::random_periodic_offset(24h);
        EXPECT_LE(std::chrono::abs(offset), milliseconds(2h));
        drawn.insert(offset.count());
    }
    EXPECT_GT(drawn.size(), 1u);
}

// The checks a timer started, and the ends of those the test holds.
class Checks {
  public:
    std::function<void(std::function<void()>)> check(TestClock& time) {
        return [this, &time](std::function<void()> done) {
            bool held = false;
            {
                std::lock_guard lock(m_mutex);
                m_at.push_back(time.now());
                if (m_hold) {
                    m_held = std::move(done);
                    held = true;
                }
            }
            m_changed.notify_all();
            if (!held)
                done();
        };
    }
    void hold() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    // Waits until `count` checks began.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_at.size() >= count; });
    }
    // Ends the check the test held.
    void end_held() {
        std::function<void()> held;
        {
            std::lock_guard lock(m_mutex);
            held = std::exchange(m_held, nullptr);
            m_hold = false;
        }
        if (held)
            held();
    }
    std::vector<milliseconds> at() {
        std::lock_guard lock(m_mutex);
        return m_at;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<milliseconds> m_at;
    bool m_hold = false;
    std::function<void()> m_held;
};

// The first check a period after the start, each next one a period after the last one's time; a check that
// outlasts the next times skips them rather than running them at once.
TEST(PeriodicTimer, ChecksComeAPeriodApartAndALongOneSkipsTheTimesItCovered) {
    TestClock time;
    auto start = time.now();
    Checks checks;
    PeriodicCheck timer(25h, time.clock(), checks.check(time));
    timer.begin();
    ASSERT_EQ(time.wait_number(1), start + 25h);

    // Short of the time, nothing.
    time.set(start + 25h - 1ms);
    ASSERT_EQ(time.wait_number(1), start + 25h);
    time.set(start + 25h);
    ASSERT_EQ(time.wait_number(2), start + 50h);
    // A time passed late (the computer slept through it) checks once, then keeps the cadence.
    time.set(start + 61h);
    ASSERT_EQ(time.wait_number(3), start + 75h);

    // A check still under way when its next two times pass: those are skipped.
    checks.hold();
    time.set(start + 75h);
    ASSERT_TRUE(checks.wait_for(3));
    time.set(start + 130h);
    checks.end_held();
    EXPECT_EQ(time.wait_number(4), start + 150h);
    timer.stop();
    EXPECT_EQ(checks.at(), (std::vector<milliseconds>{start + 25h, start + 61h, start + 75h}));
}

// Stopping ends the thread at once, whether it waits for a time or for a check that never ends; no check
// starts after it.
TEST(PeriodicTimer, StopEndsAtOnceAndNoCheckStartsAfterIt) {
    for (bool during_a_check : {false, true}) {
        SCOPED_TRACE(during_a_check ? "during a check" : "waiting for the time");
        TestClock time;
        auto start = time.now();
        Checks checks;
        checks.hold();
        {
            PeriodicCheck timer(24h, time.clock(), checks.check(time));
            timer.begin();
            ASSERT_EQ(time.wait_number(1), start + 24h);
            if (during_a_check) {
                time.set(start + 24h);
                ASSERT_TRUE(checks.wait_for(1));
            }
            timer.stop();
            EXPECT_FALSE(time.waiting());
            time.set(start + 1000h);
        }
        EXPECT_EQ(checks.at().size(), during_a_check ? 1u : 0u);
        // The end of a check that comes after the timer went harms nothing.
        checks.end_held();
    }
}

// The machine's clock: a time passed is reached at once; a stop ends a day's wait at once.
TEST(PeriodicTimer, TheMachinesClockWaitsUntilATimeOrAStop) {
    auto clock = updater::machine_clock();
    std::stop_source none;
    EXPECT_TRUE(clock.wait_until(clock.now() - 1ms, none.get_token()));
    EXPECT_TRUE(clock.wait_until(clock.now(), none.get_token()));
    std::stop_source stop;
    std::atomic<bool> returned{false};
    std::optional<bool> reached;
    std::thread waiter([&] {
        reached = clock.wait_until(clock.now() + 24h, stop.get_token());
        returned = true;
    });
    stop.request_stop();
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(reached, false);
}

namespace {

class PeriodicCheckFlows : public ReleasedBundleTest {
  protected:
    void TearDown() override { stop(); }

    // Ends what a test left running as the application's end does, and releases the dialogs it held.
    void stop() {
        if (!harness)
            return;
        harness->updater->on_exit();
        decltype(harness->platform.held_messages) held;
        {
            std::lock_guard lock(harness->platform.m_mutex);
            held = std::exchange(harness->platform.held_messages, {});
        }
        for (auto& answer : held)
            answer(std::nullopt);
        harness->platform.run_pending();
        harness.reset();
    }

    // Publishes `version` (the archive at `path` on the test server) with `more` members in the manifest.
    static void publish(const std::string& version = "0.2.0", json more = json::object(),
                        const std::string& path = "/files/app.tar.gz") {
        json manifest = {
            {"version", version},
            {"platforms",
             {{"linux-x86_64", {{"url", server->url(path)}, {"signature", key->sign(archive)}}}}}};
        manifest.update(more);
        server->put("latest.json", manifest.dump());
    }

    // Starts the plug-in as the application does, with its page loaded; `before` may set up the platform.
    UpdaterHarness<>& start(json more_settings = json::object(),
                            std::function<void(RecordingPlatform&)> before = nullptr) {
        stop();
        time.emplace();
        UpdaterOptions options{(bundle / "quorbel").string(), server->ca_file()};
        options.restart = [this] { ++restarts; };
        options.periodic_clock = time->clock();
        options.periodic_offset = offset;
        harness.emplace(options);
        if (before)
            before(harness->platform);
        json settings = {{"endpoints", {endpoint}}, {"pubkey", key->pubkey()}};
        settings.update(more_settings);
        EXPECT_TRUE(harness->initialize(settings));
        started_at = time->now();
        return *harness;
    }

    // Lets the next periodic check come and waits until it is over: whether it came and ended.
    bool next_check() {
        auto due = time->current_wait(harness->platform);
        if (!due)
            return false;
        time->set(due->second);
        return time->wait_number(harness->platform, due->first + 1).has_value();
    }

    std::vector<MessageDialog> messages() {
        std::lock_guard lock(harness->platform.m_mutex);
        return harness->platform.messages;
    }

    // The paths the server was asked for since the last call.
    static std::vector<std::string> asked() {
        std::vector<std::string> paths;
        for (const auto& request : server->requests())
            paths.push_back(request["path"]);
        return paths;
    }
    static bool has(const std::vector<std::string>& paths, const std::string& path) {
        return std::ranges::find(paths, path) != paths.end();
    }

    milliseconds offset = -30min;
    std::optional<TestClock> time; // outlives the harness, whose timer reads it
    std::optional<UpdaterHarness<>> harness;
    milliseconds started_at{};
    std::atomic<int> restarts{0};
};

} // namespace

// The setting in hours, 24 when absent, each copy's offset added; 0 turns the check off.
TEST_F(PeriodicCheckFlows, TheIntervalIsTheSettingsHoursWithThisRunsOffset) {
    struct Row {
        std::string name;
        json settings;
        milliseconds offset;
        std::optional<milliseconds> first; // after the start; none: no periodic check
    };
    const Row rows[] = {
        {"absent", json::object(), -30min, 24h - 30min},
        {"6 hours", {{"checkInterval", 6}}, 20min, 6h + 20min},
        {"a week", {{"checkInterval", 168}}, -2h, 166h},
        {"0", {{"checkInterval", 0}}, 0ms, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        publish("0.1.10");
        offset = row.offset;
        auto& h = start(row.settings);
        if (row.first) {
            EXPECT_EQ(time->wait_number(h.platform, 1), started_at + *row.first);
            ASSERT_TRUE(next_check());
            EXPECT_EQ(time->wait_number(h.platform, 2), started_at + 2 * *row.first);
        } else {
            // A call round trip through the workers: a timer would have begun its wait long before.
            EXPECT_EQ(outcome(h.call("plugin:updater|check")), "ok: null");
            EXPECT_EQ(time->waits(), 0);
        }
        asked();
    }
}

TEST_F(PeriodicCheckFlows, ABadIntervalIsRefusedAsEveryBadSettingIs) {
    for (const auto& [value, error] : std::vector<std::pair<json, std::string>>{
             {"daily", "invalid type: string \"daily\", expected u32"},
             {-24, "invalid value: integer `-24`, expected u32"},
             {0.5, "invalid type: floating point `0.5`, expected u32"}}) {
        SCOPED_TRACE(value.dump());
        UpdaterHarness<> h(UpdaterOptions{(bundle / "quorbel").string(), server->ca_file()});
        auto initialised =
            h.initialize({{"endpoints", {endpoint}}, {"pubkey", key->pubkey()}, {"checkInterval", value}});
        ASSERT_FALSE(initialised);
        EXPECT_EQ(initialised.error().text(),
                  "Error deserializing 'plugins.updater' within your Orvix configuration: " + error);
    }
}

// What a periodic check finds, and what it shows and does: the menu's question when it finds a newer release
// it may offer, nothing otherwise (nobody asked).
TEST_F(PeriodicCheckFlows, ANewReleaseIsAskedAboutOnceAndNothingElseIsShown) {
    struct Row {
        std::string name;
        std::function<void()> serve;
        std::optional<std::size_t> answer; // to the question; none: no question
        std::string message;
        bool installs = false;
        std::string manifest_path = "/files/latest.json";
        bool failed_here = false; // 0.2.0 failed its trial on this computer
    };
    const std::string available = "Update 0.2.0 is available. Install now?";
    const Row rows[] = {
        {"up to date", [] { publish("0.1.10"); }, std::nullopt, ""},
        {"found, Later", [] { publish(); }, 1, available},
        {"found, Yes", [] { publish(); }, 0, available, true},
        {"critical, Later",
         [] {
             publish("0.2.0", {{"critical", true}});
         },
         1, "Update 0.2.0 is an important update. Install now?"},
        {"halted",
         [] {
             publish("0.2.0", {{"rollout",
                                {{"start", "2026-01-01T00:00:00Z"},
                                 {"steps", {{{"hours", 0}, {"percent", 100}}}},
                                 {"halted", true}}}});
         },
         std::nullopt, ""},
        // Nobody asked: a staged rollout that has not reached this copy holds, as at start.
        {"staged rollout at 0 %",
         [] {
             publish("0.2.0",
                     {{"rollout",
                       {{"start", "2026-01-01T00:00:00Z"}, {"steps", {{{"hours", 0}, {"percent", 0}}}}}}});
         },
         std::nullopt, ""},
        {"failed its trial here", [] { publish(); }, std::nullopt, "", false, "/files/latest.json", true},
        {"server answers 500", [] {}, std::nullopt, "", false, "/status/500"},
    };
    TempDir data;
    auto trial = data / "app.quorbel.desktop" / std::string(updater::trial_file_name);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_text(bundle / "quorbel", "old program");
        fs::remove_all(data / "app.quorbel.desktop");
        if (row.failed_here) {
            fs::create_directories(trial.parent_path());
            write_text(trial, "quorbel-trial 1\nfailed 0.2.0 exit status 3\n");
        }
        restarts = 0;
        row.serve();
        endpoint = server->url(row.manifest_path);
        auto& h = start(json::object(), [&](RecordingPlatform& p) {
            p.data_folder = data.path().string();
            p.message_answer = row.answer;
        });
        asked();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(next_check());
        h.platform.run_pending();
        auto stderr_text = ::testing::internal::GetCapturedStderr();

        auto shown = messages();
        auto paths = asked();
        EXPECT_EQ(std::ranges::count(paths, row.manifest_path), 1) << ::testing::PrintToString(paths);
        ASSERT_EQ(shown.size(), row.answer ? 1u : 0u);
        if (row.answer) {
            EXPECT_EQ(shown[0].message, row.message);
            EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Yes", "Later"}));
            EXPECT_EQ(shown[0].parent_window, "main");
        }
        EXPECT_EQ(has(paths, "/files/app.tar.gz"), row.installs);
        EXPECT_EQ(read_text(bundle / "quorbel"), row.installs ? "new program" : "old program");
        EXPECT_EQ(restarts.load(), row.installs ? 1 : 0);
        // After "Yes" the download shows in the progress window, as after the menu's question.
        EXPECT_EQ(h.platform.progress.size(), row.installs ? 1u : 0u);
        if (row.name == "server answers 500") {
            EXPECT_NE(stderr_text.find("updater periodic check failed"), std::string::npos) << stderr_text;
        }
        if (row.failed_here) {
            EXPECT_NE(stderr_text.find("update 0.2.0 not offered"), std::string::npos) << stderr_text;
        }

        // Once this run has installed an update, the bundle is no longer the running release's: nothing more
        // is asked.
        if (row.installs) {
            ASSERT_TRUE(next_check());
            EXPECT_TRUE(asked().empty());
            EXPECT_EQ(messages().size(), 1u);
        }
        // "Later" is no answer for ever: the next time asks again, as the next start would.
        if (row.answer == std::size_t(1)) {
            ASSERT_TRUE(next_check());
            h.platform.run_pending();
            EXPECT_EQ(messages().size(), 2u);
            EXPECT_FALSE(has(asked(), "/files/app.tar.gz"));
        }
    }
}

// A periodic check that comes while anything else is under way is skipped, not kept for later: it asks
// nothing and shows nothing, and the next one comes a period later.
TEST_F(PeriodicCheckFlows, ACheckThatComesWhileAnythingIsUnderWayIsSkipped) {
    struct Row {
        std::string name;
        std::string manifest_path;
        std::string archive_path;
        // Sets the work under way going and returns once it is; returns what the server must not see twice.
        std::function<std::string(UpdaterHarness<>&)> begin;
    };
    auto call_async = [](UpdaterHarness<>& h, std::string command, json body) {
        h.bridge.receive(page_request(h.bridge, std::move(command), std::move(body)), [](Reply) {});
    };
    auto asked_for = [](UpdaterHarness<>& h, const std::string& path) {
        std::vector<std::string> seen;
        return h.platform.run_until(
            [&] {
                for (auto& p : asked())
                    seen.push_back(p);
                return has(seen, path);
            },
            30s);
    };
    const Row rows[] = {
        {"the page's check waits for the server", "/hang", "/files/app.tar.gz",
         [&](UpdaterHarness<>& h) {
             call_async(h, "plugin:updater|check", json::object());
             EXPECT_TRUE(asked_for(h, "/hang"));
             return std::string("/hang");
         }},
        {"the page's download is under way", "/files/latest.json", "/hang",
         [&](UpdaterHarness<>& h) {
             auto reply = h.call("plugin:updater|check");
             EXPECT_TRUE(reply && reply->ok) << outcome(reply);
             auto rid = json::parse(reply->body)["rid"];
             call_async(h, "plugin:updater|download", {{"rid", rid}, {"onEvent", "__CHANNEL__:7"}});
             EXPECT_TRUE(asked_for(h, "/hang"));
             return std::string("/files/latest.json");
         }},
        {"the menu's question is on screen", "/files/latest.json", "/files/app.tar.gz",
         [&](UpdaterHarness<>& h) {
             h.platform.hold_messages = true;
             h.updater->on_menu_command(MenuCommand::CheckForUpdates, "main");
             EXPECT_TRUE(h.platform.run_until([&] { return messages().size() == 1; }, 30s));
             asked();
             return std::string("/files/latest.json");
         }},
        {"the page's question is on screen", "/files/latest.json", "/files/app.tar.gz",
         [&](UpdaterHarness<>& h) {
             h.platform.hold_messages = true;
             h.platform.dispatch([&h] {
                 h.platform.show_message({"Update Available",
                                          "Update 0.2.0 is available. Install now?",
                                          MessageKind::Info,
                                          {"Yes", "Later"},
                                          "main"},
                                         [](std::optional<std::size_t>) {});
             });
             EXPECT_TRUE(h.platform.run_until([&] { return messages().size() == 1; }, 30s));
             return std::string("/files/latest.json");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        publish("0.2.0", json::object(), row.archive_path);
        endpoint = server->url(row.manifest_path);
        auto& h = start();
        auto first = time->wait_number(h.platform, 1);
        ASSERT_TRUE(first);
        auto path = row.begin(h);
        auto shown = messages().size();
        asked();
        ASSERT_TRUE(next_check());
        h.platform.run_pending();
        EXPECT_FALSE(has(asked(), path)) << "the periodic check asked the server";
        EXPECT_EQ(messages().size(), shown);
        EXPECT_EQ(time->wait_number(h.platform, 2), *first + 24h - 30min);
        stop();
    }
}

namespace {

// The recording platform, which puts a message on screen (the page's question, say) as the updater looks up
// the proxies for the manifest's request, in the middle of a check, once it is armed.
class MessageMidCheckPlatform : public RecordingPlatform {
  public:
    mutable std::atomic<bool> armed{false};

  protected:
    std::vector<std::string> proxies_for_impl(const std::string& url) const override {
        if (url.ends_with("/latest.json") && armed.exchange(false)) {
            auto shown = std::make_shared<std::promise<void>>();
            auto future = shown->get_future();
            m_self->dispatch([this, shown] {
                m_self->show_message({"Update Available",
                                      "Update 0.2.0 is available. Install now?",
                                      MessageKind::Info,
                                      {"Yes", "Later"},
                                      "main"},
                                     [](std::optional<std::size_t>) {});
                shown->set_value();
            });
            future.wait();
        }
        return RecordingPlatform::proxies_for_impl(url);
    }

  private:
    Platform* m_self = this;
};

} // namespace

// A question nobody asked for gives way to a message that came up while its check was under way: it is not
// put beside it.
TEST_F(PeriodicCheckFlows, ItsQuestionGivesWayToAMessageThatCameDuringTheCheck) {
    publish();
    TestClock clock;
    UpdaterOptions options{(bundle / "quorbel").string(), server->ca_file()};
    options.periodic_clock = clock.clock();
    options.periodic_offset = 0ms;
    UpdaterHarness<MessageMidCheckPlatform> h(options);
    // Whatever fails, the end answers the held question, so that the workers can end.
    struct EndAtExit {
        Plugin& updater;
        ~EndAtExit() { updater.on_exit(); }
    } end{*h.updater};
    h.platform.hold_messages = true;
    ASSERT_TRUE(h.initialize({{"endpoints", {endpoint}}, {"pubkey", key->pubkey()}}));
    auto due = clock.wait_number(h.platform, 1);
    ASSERT_TRUE(due);
    asked();
    h.platform.armed = true;
    clock.set(*due);
    ASSERT_TRUE(clock.wait_number(h.platform, 2));
    EXPECT_FALSE(h.platform.armed.load()) << "the check asked no server";
    EXPECT_EQ(asked(), std::vector<std::string>{"/files/latest.json"});
    std::lock_guard lock(h.platform.m_mutex);
    ASSERT_EQ(h.platform.messages.size(), 1u);
    EXPECT_EQ(h.platform.held_messages.size(), 1u);
}

// With installOnQuit, what a periodic check finds downloads in the background and installs as the application
// quits, without a question, as what the start's check finds does; when it needs somebody's word (a metered
// network) it is asked about instead.
TEST_F(PeriodicCheckFlows, WithInstallOnQuitANewReleaseIsPreparedForTheQuit) {
    for (bool metered : {false, true}) {
        SCOPED_TRACE(metered ? "metered" : "not metered");
        write_text(bundle / "quorbel", "old program");
        publish("0.1.10");
        auto& h = start({{"installOnQuit", true}}, [&](RecordingPlatform& p) {
            p.metered = metered;
            p.message_answer = 1;
        });
        // The start found nothing; a day later the release is out.
        EXPECT_EQ(outcome(h.call("plugin:updater|check")), "ok: null");
        publish();
        asked();
        ASSERT_TRUE(next_check());
        h.platform.run_pending();
        // On a metered network the question needs the download's size, which the server announces.
        EXPECT_EQ(asked(), (std::vector<std::string>{"/files/latest.json", "/files/app.tar.gz"}));
        EXPECT_EQ(messages().size(), metered ? 1u : 0u);
        EXPECT_TRUE(h.platform.progress.empty());
        EXPECT_EQ(read_text(bundle / "quorbel"), "old program");

        // The next time finds the same release prepared: nothing is fetched again (and the metered copy
        // is asked again, as after "Later").
        ASSERT_TRUE(next_check());
        h.platform.run_pending();
        auto again = metered ? std::vector<std::string>{"/files/latest.json", "/files/app.tar.gz"}
                             : std::vector<std::string>{"/files/latest.json"};
        EXPECT_EQ(asked(), again);
        EXPECT_EQ(messages().size(), metered ? 2u : 0u);

        h.updater->on_exit();
        EXPECT_EQ(read_text(bundle / "quorbel"), metered ? "old program" : "new program");
        EXPECT_EQ(restarts.load(), 0);
        stop();
    }
}

// The application's end during a periodic check: it ends at once, shows and installs nothing, and no check
// starts after it, however much time passes.
TEST_F(PeriodicCheckFlows, QuitDuringAPeriodicCheckEndsItAndStartsNoOther) {
    struct Row {
        std::string name;
        std::string manifest_path;
    };
    const Row rows[] = {
        {"waiting for the server", "/hang"},
        {"its question on screen", "/files/latest.json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        publish();
        endpoint = server->url(row.manifest_path);
        auto& h = start();
        h.platform.hold_messages = true;
        auto due = time->wait_number(h.platform, 1);
        ASSERT_TRUE(due);
        asked();
        time->set(*due);
        std::vector<std::string> seen;
        ASSERT_TRUE(h.platform.run_until(
            [&] {
                for (auto& p : asked())
                    seen.push_back(p);
                return has(seen, row.manifest_path) &&
                       (row.manifest_path == "/hang" || messages().size() == 1);
            },
            30s));
        ::testing::internal::CaptureStderr();
        h.updater->on_exit();
        h.platform.run_until([] { return false; }, 200ms);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a quit is not a failure";
        EXPECT_FALSE(time->waiting());
        int waits = time->waits();
        time->set(*due + 1000h);
        h.platform.run_until([] { return false; }, 200ms);
        EXPECT_EQ(time->waits(), waits);
        EXPECT_FALSE(has(asked(), "/files/app.tar.gz"));
        EXPECT_LE(messages().size(), 1u);
        EXPECT_TRUE(h.platform.progress.empty());
        EXPECT_EQ(read_text(bundle / "quorbel"), "old program");
        stop();
    }
}
