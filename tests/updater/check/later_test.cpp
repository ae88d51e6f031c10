// The server's word on its load against a real nginx: Retry-After on a 503 or a 429 in both forms and hostile
// ones, kept in a data folder, holds every check back from that endpoint until it ends; failures without it
// back off; the check goes on with the next endpoint and says when it asks again when none is left. The clock
// is the test's, so that hours of checks pass at once.
#include "updater/Nginx.h"
#include "updater/UpdaterTestSupport.h"
#include "updater/check/Check.h"
#include "updater/core/EndpointWaits.h"

using namespace quorbel::testing;
using namespace quorbel::updater;
using namespace std::chrono;

namespace {

const WallTime noon = sys_days{2026y / July / 1} + 12h;

// Each location answers as a publisher's server might when it is loaded; /flaky answers 503 while the file
// "down" is in the document folder and serves latest.json otherwise.
const std::string locations = R"(
    location = /busy-seconds { add_header Retry-After 7200 always; return 503; }
    location = /busy-date { add_header Retry-After "Wed, 01 Jul 2026 14:00:00 GMT" always; return 503; }
    location = /busy-rfc850 { add_header Retry-After "Wednesday, 01-Jul-26 14:00:00 GMT" always; return 503; }
    location = /too-many { add_header Retry-After 60 always; return 429; }
    location = /huge { add_header Retry-After 99999999999999999999999 always; return 503; }
    location = /far { add_header Retry-After "Fri, 31 Dec 9999 23:59:59 GMT" always; return 503; }
    location = /negative { add_header Retry-After -7200 always; return 503; }
    location = /garbage { add_header Retry-After "in a while" always; return 503; }
    location = /past { add_header Retry-After "Thu, 01 Jan 1970 00:00:00 GMT" always; return 503; }
    location = /plain { return 503; }
    location = /moved { add_header Retry-After 7200 always; return 302 /plain; }
    location = /error-with-header { add_header Retry-After 7200 always; return 500; }
    location = /flaky { if (-f $document_root/down) { return 503; } try_files /latest.json =404; }
)";

class ServerWordTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        files = new TempDir;
        EXPECT_EQ(shell("'" + std::string(QUORBEL_SOURCE_DIR) + "/tests/fixtures/make-test-fixtures.sh' '" +
                        (*files / "fixtures").string() + "' 1 >/dev/null"),
                  0);
        fs::create_directories(*files / "www");
        write_text(*files / "www" / "latest.json",
                   R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"c2ln",)"
                   R"("url":"https://dl.example/app.tar.gz"}}})");
        port = free_port();
        nginx = new Nginx(*files / "nginx", *files / "www", *files / "fixtures/tls", port, locations);
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete files;
    }
    void SetUp() override {
        ASSERT_TRUE(nginx->started()) << nginx->log();
        nginx->requests();
    }

    static std::string url(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }

    // A check of `paths` at `now` with the waits kept in `folder`: its outcome, and what nginx answered.
    struct Checked {
        std::string outcome; // "<update 0.2.0>", "<null>", or the failure's text
        bool later = false;  // the failure is the wait's own
        std::vector<std::string> answered;
    };
    Checked check(const std::vector<std::string>& paths, WallTime now) {
        Settings settings;
        for (const auto& path : paths)
            settings.endpoints.push_back(url(path));
        settings.pubkey = "a2V5";
        EndpointWaitsFile waits(folder, settings.endpoints, [] { return 0.0; });
        CheckContext context;
        context.current_version = parse_version("0.1.10").value();
        context.extra_ca_file = (*files / "fixtures/tls/ca.crt").string();
        context.now = [now] { return now; };
        context.pace = &waits;
        context.app_name = "QuorBel";
        auto found = check_for_update(settings, {}, context);
        Checked checked;
        if (found)
            checked.outcome = *found ? "<update " + (*found)->offer.version.text() + ">" : "<null>";
        else
            checked.outcome = found.error().text();
        checked.later = !found && found.error().is(quorbel::ErrorKind::Later);
        checked.answered = nginx->requests();
        return checked;
    }

    static inline TempDir* files;
    static inline Nginx* nginx;
    static inline int port = 0;
    TempDir data;
    fs::path folder = data.path(); // where the checks keep their waits
};

using Lines = std::vector<std::string>;

const std::string no_manifest = "Could not fetch a valid release JSON from the remote";

std::string asked_later(const std::string& about) {
    return "The update server asked QuorBel to check again later (in " + about + ").";
}

std::string backed_off(const std::string& about) {
    return "The update server failed at the last check, so QuorBel will check again later (in " + about +
           ").";
}

} // namespace

// Until the wait ends no check asks the endpoint again, and each one says how long is left; then it is asked.
// A wait that the client cannot use (none, zero, passed, not a number or a date, on another status) is a
// failure like any other: the back-off's first wait, here five minutes.
TEST_F(ServerWordTest, TheServersWordHoldsTheEndpointBackUntilItEnds) {
    const struct {
        const char* path;
        Lines answered; // what nginx answered, redirects too
        seconds wait;
        bool by_server;
        std::string first_outcome;
        std::string about_at_first; // said by a check right after the first
    } rows[] = {
        {"/busy-seconds",
         {"503 /busy-seconds"},
         7200s,
         true,
         asked_later("about 2 hours"),
         asked_later("about 2 hours")},
        {"/busy-date",
         {"503 /busy-date"},
         7200s,
         true,
         asked_later("about 2 hours"),
         asked_later("about 2 hours")},
        {"/busy-rfc850",
         {"503 /busy-rfc850"},
         7200s,
         true,
         asked_later("about 2 hours"),
         asked_later("about 2 hours")},
        {"/too-many",
         {"429 /too-many"},
         60s,
         true,
         asked_later("about a minute"),
         asked_later("about a minute")},
        {"/huge", {"503 /huge"}, 24h, true, asked_later("about 24 hours"), asked_later("about 24 hours")},
        {"/far", {"503 /far"}, 24h, true, asked_later("about 24 hours"), asked_later("about 24 hours")},
        {"/negative", {"503 /negative"}, 5min, false, no_manifest, backed_off("about 5 minutes")},
        {"/garbage", {"503 /garbage"}, 5min, false, no_manifest, backed_off("about 5 minutes")},
        {"/past", {"503 /past"}, 5min, false, no_manifest, backed_off("about 5 minutes")},
        {"/plain", {"503 /plain"}, 5min, false, no_manifest, backed_off("about 5 minutes")},
        {"/error-with-header",
         {"500 /error-with-header"},
         5min,
         false,
         no_manifest,
         backed_off("about 5 minutes")},
        // Only the final answer speaks: a redirect's Retry-After is not the server's word on the manifest.
        {"/moved", {"302 /moved", "503 /plain"}, 5min, false, no_manifest, backed_off("about 5 minutes")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        TempDir row_data;
        folder = row_data.path();
        const auto& answered = row.answered;
        auto first = check({row.path}, noon);
        EXPECT_EQ(first.outcome, row.first_outcome);
        EXPECT_EQ(first.later, row.by_server);
        EXPECT_EQ(first.answered, answered);
        for (auto at : {noon, noon + 1s, noon + row.wait / 2, noon + row.wait - 1s}) {
            auto held = check({row.path}, at);
            EXPECT_TRUE(held.later) << held.outcome;
            EXPECT_EQ(held.answered, Lines{}) << "asked " << (at - noon).count() << " ns after the first";
            if (at == noon + 1s) {
                EXPECT_EQ(held.outcome, row.about_at_first);
            }
            if (at == noon + row.wait - 1s) {
                EXPECT_EQ(held.outcome,
                          row.by_server ? asked_later("about a minute") : backed_off("about a minute"));
            }
        }
        auto again = check({row.path}, noon + row.wait);
        EXPECT_EQ(again.answered, answered);
    }
}

// An endpoint that waits is passed over for the next one, which answers; with none left, the check names the
// soonest end of the waits, and an endpoint whose wait has ended is asked again.
TEST_F(ServerWordTest, TheCheckGoesOnWithTheNextEndpointAndNamesTheSoonestWait) {
    auto first = check({"/busy-seconds", "/too-many", "/latest.json"}, noon);
    EXPECT_EQ(first.outcome, "<update 0.2.0>");
    EXPECT_EQ(first.answered, (Lines{"503 /busy-seconds", "429 /too-many", "200 /latest.json"}));

    auto passed_over = check({"/busy-seconds", "/too-many", "/latest.json"}, noon + 30s);
    EXPECT_EQ(passed_over.outcome, "<update 0.2.0>");
    EXPECT_EQ(passed_over.answered, Lines{"200 /latest.json"});

    auto none_left = check({"/busy-seconds", "/too-many"}, noon + 30s);
    EXPECT_EQ(none_left.outcome, asked_later("about a minute"));
    EXPECT_EQ(none_left.answered, Lines{});

    // The 429's minute is over: asked, it says a minute again, and the other still waits.
    auto asked_again = check({"/busy-seconds", "/too-many"}, noon + 60s);
    EXPECT_EQ(asked_again.outcome, asked_later("about a minute"));
    EXPECT_EQ(asked_again.answered, Lines{"429 /too-many"});
    auto busy_only = check({"/busy-seconds"}, noon + 61s);
    EXPECT_EQ(busy_only.outcome, asked_later("about 2 hours"));
    EXPECT_EQ(busy_only.answered, Lines{});

    // An endpoint that does not answer at all is no word of its server: the check fails as it did.
    auto unreachable = url("/latest.json");
    unreachable.replace(unreachable.find(std::to_string(port)), std::to_string(port).size(), "1");
    Settings settings;
    settings.endpoints = {url("/busy-seconds"), unreachable};
    settings.pubkey = "a2V5";
    EndpointWaitsFile waits(data.path(), settings.endpoints);
    CheckContext context;
    context.current_version = parse_version("0.1.10").value();
    context.extra_ca_file = (*files / "fixtures/tls/ca.crt").string();
    context.now = [] { return noon + 1h; };
    context.pace = &waits;
    auto found = check_for_update(settings, {}, context);
    ASSERT_FALSE(found);
    EXPECT_FALSE(found.error().is(quorbel::ErrorKind::Later));
    EXPECT_TRUE(found.error().text().starts_with("error sending request for url (https://127.0.0.1:1/"))
        << found.error();
}

// Failures without the server's word wait longer each time (the spread drawn at its lowest here: 5, 10, 20,
// 40 minutes), and the first answer as it should be clears it: the next check asks at once.
TEST_F(ServerWordTest, TheBackOffGrowsAgainstARealServerAndAnAnswerClearsIt) {
    write_text(*files / "www" / "down", "");
    struct Step {
        minutes at;
        bool asked;
    };
    const Step steps[] = {
        {0min, true},   {4min, false}, {5min, true},   {14min, false}, {15min, true},
        {34min, false}, {35min, true}, {74min, false}, {75min, true},
    };
    for (const auto& step : steps) {
        auto checked = check({"/flaky"}, noon + step.at);
        EXPECT_EQ(checked.answered, step.asked ? Lines{"503 /flaky"} : Lines{}) << step.at.count() << " min";
        EXPECT_EQ(checked.later, !step.asked) << step.at.count() << " min";
    }
    fs::remove(*files / "www" / "down");
    auto well = check({"/flaky"}, noon + 155min);
    EXPECT_EQ(well.outcome, "<update 0.2.0>");
    EXPECT_EQ(well.answered, Lines{"200 /flaky"});
    auto next = check({"/flaky"}, noon + 155min + 1s);
    EXPECT_EQ(next.answered, Lines{"200 /flaky"});
    // The next failure starts again from the first wait.
    write_text(*files / "www" / "down", "");
    EXPECT_EQ(check({"/flaky"}, noon + 156min).answered, Lines{"503 /flaky"});
    EXPECT_EQ(check({"/flaky"}, noon + 161min).answered, Lines{"503 /flaky"});
    fs::remove(*files / "www" / "down");
}

// A day of starts ten minutes apart against a loaded server, and nine days of starts an hour apart against
// one that says a day every time: the requests the copy sends (the spread drawn at its lowest).
TEST_F(ServerWordTest, HowOftenACopyAsksALoadedServer) {
    const struct {
        const char* path;
        minutes between_starts;
        hours span;
        std::vector<int> asked_at; // minutes after the first start
    } rows[] = {
        {"/busy-seconds", 10min, 24h, {0, 120, 240, 360, 480, 600, 720, 840, 960, 1080, 1200, 1320}},
        {"/plain", 10min, 24h, {0, 10, 20, 40, 80, 160, 320, 640, 1280}},
        // A week of a day's wait each time, then every start asks.
        {"/huge", 60min, 9 * 24h,
         [] {
             std::vector<int> hours_asked = {0, 24, 48, 72, 96, 120, 144};
             for (int hour = 168; hour < 9 * 24; ++hour)
                 hours_asked.push_back(hour);
             for (auto& at : hours_asked)
                 at *= 60;
             return hours_asked;
         }()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        TempDir row_data;
        folder = row_data.path();
        std::vector<int> asked_at;
        for (auto at = 0min; at < row.span; at += row.between_starts) {
            if (!check({row.path}, noon + at).answered.empty())
                asked_at.push_back(static_cast<int>(at.count()));
        }
        EXPECT_EQ(asked_at, row.asked_at);
    }
}
