// The platform's main-thread-only calls: made from another thread they end the program, naming the call;
// made from a job that a worker dispatched, they run.
#include "support/RecordingPlatform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

using namespace quorbel;
using namespace quorbel::testing;

namespace {

// Joins before returning, so a job may hold references to the caller's locals, and whatever it
// dispatched is already queued when this returns.
void on_a_worker(const std::function<void()>& job) {
    std::thread worker(job);
    worker.join();
}

// `name` becomes part of the expected death message, so it has to equal the method's name as the
// platform prints it.
struct Call {
    const char* name;
    std::function<void(Platform&)> make;
};

// The order counts: the second test runs all the entries on one platform, where update_progress
// and close_progress use id 1, the dialog that open_progress made before them.
const Call main_thread_only[] = {
    {"show_message",
     [](Platform& p) {
         p.show_message({"Title", "Text", MessageKind::Info, {"OK"}, {}}, [](auto) {});
     }},
    {"show_file_chooser", [](Platform& p) { p.show_file_chooser({}, [](auto) {}); }},
    {"open_progress",
     [](Platform& p) {
         (void)p.open_progress({"Updating", "Downloading", "Cancel", {}}, [] {});
     }},
    {"update_progress",
     [](Platform& p) {
         p.update_progress(1, {0.5, "half", true});
     }},
    {"close_progress", [](Platform& p) { p.close_progress(1); }},
    {"run_elevated", [](Platform& p) { (void)p.run_elevated({"/bin/true"}); }},
};

} // namespace

TEST(MainThreadOnly, ACallFromAnotherThreadEndsTheProgramNamingIt) {
#ifndef QUORBEL_THREAD_CHECKS
    GTEST_SKIP() << "this build has no thread checks (QUORBEL_THREAD_CHECKS)";
#endif
    // In this style the child process runs the test binary afresh instead of going on from a bare
    // fork, which matters in a program that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& call : main_thread_only) {
        // The platform is made inside the statement, so it is created in the child on the thread
        // that runs the statement, and the worker is a different one.
        EXPECT_DEATH(
            {
                RecordingPlatform platform;
                on_a_worker([&] { call.make(platform); });
            },
            std::string("Platform::") + call.name + " was called off the main thread")
            << call.name;
    }
}

TEST(MainThreadOnly, AJobThatAWorkerDispatchesMakesTheCallsOnTheMainThread) {
    RecordingPlatform platform;
    on_a_worker([&] {
        // Callable from any thread.
        platform.eval("main", "1");
        (void)platform.network_metered();
        // The jobs run after the worker has ended. They may still use `call`, because it refers to
        // an element of the static table and not to a copy made by the loop.
        for (const auto& call : main_thread_only)
            platform.dispatch([&] { call.make(platform); });
    });
    // One job per table entry, so eval and network_metered added none to the queue.
    EXPECT_EQ(platform.run_pending(), std::size(main_thread_only));
    EXPECT_EQ(platform.messages.size(), 1u);
    EXPECT_EQ(platform.choosers.size(), 1u);
    ASSERT_EQ(platform.progress.size(), 1u);
    EXPECT_EQ(platform.progress[0].states.size(), 1u);
    EXPECT_TRUE(platform.progress[0].closed);
}
