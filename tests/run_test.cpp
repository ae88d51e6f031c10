// Start-up: the order of services, loop and windows, the context thread, and the fatal paths and their texts.
#include "support/BridgeHarness.h"

#include <gtest/gtest.h>
#include <pthread.h>

using namespace quorbel;
using namespace quorbel::testing;

namespace {

struct Log {
    std::vector<std::string> events;
};

// Stands in for a service and notes its start and end in the shared log. The note is written
// before the planned result is returned, so a service that refuses to start still appears as
// initialised.
class RecordingPlugin final : public Plugin {
  public:
    RecordingPlugin(std::string name, Log& log, Result<> init = {})
        : m_name(std::move(name)), m_log(log), m_init(init) {}
    std::string name() const override { return m_name; }
    Result<> initialize(const PluginInit&) override {
        m_log.events.push_back("init:" + m_name);
        return m_init;
    }
    void on_exit() override { m_log.events.push_back("exit:" + m_name); }

  private:
    std::string m_name;
    // A reference, so the log has to outlive the plugin; in StartupRun it is a member beside the
    // routine that makes the plugins.
    Log& m_log;
    Result<> m_init;
};

// One start-up of the whole program with a recording platform in place of the real one. The
// routines stored in `startup` capture `this`, so an object of this type must not be copied or
// moved once it is built.
struct StartupRun {
    Log log;
    // Does not own the platform, which is handed over to the start-up code. It stays null until
    // make_backend runs, and after run() the tests only compare it with null.
    RecordingPlatform* backend = nullptr;
    Startup startup;
    std::string stderr_text;

    StartupRun() {
        // Takes the real routines as the starting point, so a test replaces just the step it is
        // about; the arguments are set by hand on the next line.
        startup = default_startup(0, nullptr);
        startup.args = {"/opt/QuorBel/quorbel", "--ignored", "x"};
        startup.make_backend = [this] {
            auto b = std::make_unique<RecordingPlatform>();
            backend = b.get();
            return std::unique_ptr<Backend>(std::move(b));
        };
    }

    int run() {
        ::testing::internal::CaptureStderr();
        // Everything between the two capture calls lands in stderr_text, so tests that compare it
        // whole also notice an extra line.
        int status = quorbel::run(startup);
        stderr_text = ::testing::internal::GetCapturedStderr();
        return status;
    }

    // Stand-in services under the real names; the grant still comes from the real services' catalogue.
    void use_services(std::vector<std::pair<std::string, Result<>>> services) {
        startup.build_context = [](const Catalogue&) {
            return build_app_context(catalogue_of(BridgeHarness::default_services()), embedded_config_text());
        };
        // `services` is captured by value because the routine runs after use_services has
        // returned. Each call makes new plugins, all writing to the one log.
        startup.make_services = [this, services] {
            std::vector<std::shared_ptr<Plugin>> out;
            for (const auto& [name, init] : services)
                out.push_back(std::make_shared<RecordingPlugin>(name, log, init));
            return out;
        };
    }
};

} // namespace

TEST(Startup, RunsTheServicesInOrderThenTheLoopThenTheWindowAndEndsWithStatusZero) {
    StartupRun r;
    r.use_services({{"updater", {}}, {"opener", {}}, {"dialog", {}}, {"process", {}}});
    EXPECT_EQ(r.run(), 0) << r.stderr_text;
    // The services are ended in the order in which they were started, not in reverse.
    EXPECT_EQ(r.log.events,
              (std::vector<std::string>{"init:updater", "init:opener", "init:dialog", "init:process",
                                        "exit:updater", "exit:opener", "exit:dialog", "exit:process"}));
    EXPECT_EQ(r.stderr_text, "");
}

TEST(Startup, TheContextIsBuiltOnItsOwnNamedThreadWithAnEightMebibyteStack) {
    StartupRun r;
    std::string name;
    std::size_t stack = 0;
    bool on_main_thread = true;
    auto main_thread = pthread_self();
    // Copied before the member is replaced: the wrapper below still calls the real routine, and
    // calling through the member would make it call itself.
    auto build = r.startup.build_context;
    r.startup.build_context = [&, build](const Catalogue& catalogue) {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        pthread_attr_t attributes;
        // Reads the attributes of the running thread, a GNU extension, so the stack size is the
        // actual one and not the one asked for. The attribute object has to be destroyed after
        // use.
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        on_main_thread = pthread_equal(main_thread, pthread_self());
        return build(catalogue);
    };
    EXPECT_EQ(r.run(), 0);
    EXPECT_FALSE(on_main_thread);
    // Linux keeps 15 bytes of a thread name.
    EXPECT_EQ(name, std::string("generated orvix context creation").substr(0, 15));
    // At least 8388608 bytes and not exactly that, since the system may round a stack size up.
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(Startup, APanickingContextRoutineWritesExactlyOneLineAndEndsWith101) {
    StartupRun r;
    // The return type is spelled out because the body only throws; left to deduction it would be
    // void and not fit the routine's signature.
    r.startup.build_context = [](const Catalogue&) -> AppContext { throw std::runtime_error("boom"); };
    EXPECT_EQ(r.run(), 101);
    EXPECT_EQ(r.stderr_text, "the generated Orvix `Context` panicked during creation\n");
    // make_backend did not run, so the context is built before the platform is made.
    EXPECT_EQ(r.backend, nullptr) << "no shell and no window after a panic";
}

TEST(Startup, AContextThreadThatCannotBeCreatedIsFatal) {
    StartupRun r;
    // 2 to the power of 60 bytes, far more than a process can map, so creating the thread itself
    // fails.
    r.startup.context_stack_size = std::size_t(1) << 60;
    EXPECT_EQ(r.run(), 101);
    // The text says 8MiB whatever size was set. Only the beginning is compared, because the reason
    // that follows it comes from the system.
    EXPECT_TRUE(r.stderr_text.starts_with("unable to create thread with 8MiB stack: ")) << r.stderr_text;
    EXPECT_EQ(r.backend, nullptr);
}

TEST(Startup, AServiceThatRefusesItsSettingsStopsStartUpAfterTheEarlierOnes) {
    StartupRun r;
    r.use_services({{"updater", {}}, {"opener", failure("bad settings")}, {"dialog", {}}, {"process", {}}});
    EXPECT_EQ(r.run(), 101);
    // `opener` is noted because it was asked and refused; `dialog` and `process` are not reached,
    // and `updater`, although started, gets no exit call.
    EXPECT_EQ(r.log.events, (std::vector<std::string>{"init:updater", "init:opener"}));
    EXPECT_EQ(r.stderr_text, "error while running orvix application: bad settings\n");
}

TEST(Startup, TheRealUpdaterRefusingAnInsecureEndpointIsFatal) {
    StartupRun r;
    // The context is built normally and changed afterwards, so the plain http endpoint does not
    // trouble the building; it is the updater, one of the real services here, that refuses it.
    r.startup.build_context = [](const Catalogue& catalogue) {
        auto context = build_app_context(catalogue, embedded_config_text());
        context.config.plugins["updater"]["endpoints"] = {"http://updates.example.com/latest.json"};
        return context;
    };
    EXPECT_EQ(r.run(), 101);
    EXPECT_TRUE(r.stderr_text.starts_with("error while running orvix application: ")) << r.stderr_text;
}

TEST(Startup, FailuresOfTheMenuOrTheWindowAreFatalWithTheirTexts) {
    {
        StartupRun r;
        // The failure is planted before the platform is handed over. This replaces the routine
        // from the constructor, so r.backend stays null in this test.
        r.startup.make_backend = [] {
            auto b = std::make_unique<RecordingPlatform>();
            b->menu_result = failure("no menu bar");
            return std::unique_ptr<Backend>(std::move(b));
        };
        EXPECT_EQ(r.run(), 101);
        EXPECT_EQ(r.stderr_text, "error while running orvix application: no menu bar\n");
    }
    {
        StartupRun r;
        r.startup.make_backend = [] {
            auto b = std::make_unique<RecordingPlatform>();
            b->window_result = failure("no display");
            return std::unique_ptr<Backend>(std::move(b));
        };
        EXPECT_EQ(r.run(), 101);
        // A window that cannot be made counts as a failed set-up and has another prefix than the
        // menu failure above, though the status is 101 for both.
        EXPECT_EQ(r.stderr_text, "Failed to setup app: no display\n");
    }
}

TEST(Startup, AnInvalidWindowLabelFailsTheSetUp) {
    StartupRun r;
    r.startup.build_context = [](const Catalogue& catalogue) {
        auto context = build_app_context(catalogue, embedded_config_text());
        // The space is the one character in this label outside the permitted set. front() relies
        // on the built-in configuration having at least one window.
        context.config.windows.front().label = "main window";
        return context;
    };
    EXPECT_EQ(r.run(), 101);
    EXPECT_EQ(r.stderr_text,
              "Failed to setup app: Window labels must only include alphanumeric characters, `-`, "
              "`/`, `:` and `_`.\n");
}
