// The application's own update pipeline for the update benchmark (APP_CMD of
// ../shared/bench/update-baseline): check the manifest, download with events, verify, and install into DEST
// as an update of an installed bundle, through the updater's commands on the real bridge. No window system is
// linked, so the peak RSS is the pipeline's own.
//
//   update_bench_driver --manifest URL --ca CA_FILE --pubkey-b64 BASE64 --dest DIR [--bundle QuorBel.app]
//                       [--stages yes]   (download and install as two commands, with their times on stderr)
//                       [--installed yes --program REL --running-version V]
//                       [--expect-bytes N] [--direct yes] [--cache DIR]
// --installed: DEST/BUNDLE already holds a release (running V, its program at REL inside the bundle), which
// the update replaces; a manifest with a delta from V then updates by delta. --expect-bytes: the update must
// fetch exactly N bytes, so that a delta that failed and fell back to the full archive does not pass for a
// delta. --direct: the update through the updater's functions instead of the bridge (the delta when the
// manifest has one for V, else the archive; a delta that fails is a failure here), with the times from the
// check's start to the swap and to the old bundle's removal on stderr as "delta|full swap S end S", after a
// line of the time each stage took ("stages check S download S create-working-folder S unpack S ...").
// For the server benchmark (bench/server), each run is one start of a copy whose state lives in --data:
//   --settings JSON     more of the updater's settings (installOnQuit, endpoints, ...), merged over the above
//   --data DIR          the user's data folder, which the copy's own folder is made in (unset: none)
//   --now SECONDS       the wall clock of the updater's decisions (seconds since 1970), running on from there
//   --start-only yes    the page's check only, its answer on stdout ("answer null", "answer 0.2.0" or
//                       "failed: text"); the start ends once every check it began (the background one of
//                       installOnQuit) has ended by itself
//   --menu yes          with --start-only: then the menu's "Check for Updates…", whose message goes on stdout
//                       ("menu Title: text")
//   --memory yes        "memory question-kb N peak-kb N" on stdout: the resident size once the check has
//                       answered (while the page shows the question) and the peak from then to the installed
//                       update
//   --kill-at-bytes N   the process kills itself once the download's events have counted N bytes
//   --cache DIR         the user's cache folder, where the download is written as it arrives (a part file)
//                       and unpacked from; without it the download is held in memory
#include "app/Config.h"
#include "bridge/Bridge.h"
#include "platform/Platform.h"
#include "services/Services.h"
#include "updater/Updater.h"
#include "updater/check/Check.h"
#include "updater/download/Download.h"
#include "updater/download/Part.h"
#include "updater/install/Install.h"
#include "updater/install/Target.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace quorbel;
using nlohmann::json;

namespace {

// The main thread's queue; channel messages are counted and dropped.
class BenchPlatform final : public Platform {
  public:
    std::size_t evals = 0;
    uint64_t downloaded = 0;   // the chunk lengths of the Progress events
    std::size_t downloads = 0; // Started events
    std::optional<std::string> data_folder;
    std::optional<uint64_t> kill_at_bytes;   // a kill during the download, as a person's or the system's
    std::vector<std::string> messages;       // "Title: text" of each message shown, answered by closing it
    std::optional<std::string> cache_folder; // --cache: the download goes to a part file there

    void run_until(const std::function<bool()>& done) {
        std::unique_lock lock(m_mutex);
        while (!done()) {
            m_wake.wait(lock, [&] { return !m_jobs.empty(); });
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

  protected:
    // run_until runs the jobs on the thread that made the platform.
    bool on_main_thread_impl() const override { return std::this_thread::get_id() == m_main_thread; }
    std::optional<std::string> user_cache_folder_impl() const override { return cache_folder; }
    void dispatch_impl(std::function<void()> job) override {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        m_wake.notify_one();
    }
    void eval_impl(const std::string&, std::string script) override {
        std::lock_guard lock(m_mutex);
        ++evals;
        constexpr std::string_view chunk = "\"chunkLength\":";
        if (auto at = script.find(chunk); at != std::string::npos)
            downloaded += std::strtoull(script.c_str() + at + chunk.size(), nullptr, 10);
        if (kill_at_bytes && downloaded >= *kill_at_bytes) {
            std::fflush(nullptr);
            ::kill(::getpid(), SIGKILL);
        }
        if (script.find("\"event\":\"Started\"") != std::string::npos)
            ++downloads;
    }
    void show_message_impl(MessageDialog dialog,
                           std::function<void(std::optional<std::size_t>)> done) override {
        messages.push_back(dialog.title + ": " + dialog.message);
        done({});
    }
    void show_file_chooser_impl(FileChooser,
                                std::function<void(std::optional<std::vector<std::string>>)> done) override {
        done({});
    }
    // The benchmark shows no window: the update's progress goes to the page's channel only.
    uint64_t open_progress_impl(ProgressWindow, std::function<void()>) override { return 1; }
    void update_progress_impl(uint64_t, ProgressState) override {}
    void close_progress_impl(uint64_t) override {}
    Result<> run_elevated_impl(const std::vector<std::string>&) override {
        return failure("no elevation in the benchmark");
    }
    Result<> spawn_detached_impl(const std::vector<std::string>&) override { return {}; }
    Result<> reveal_impl(const std::string&) override { return {}; }
    bool request_exit_impl(std::optional<int>) override { return false; }
    std::optional<std::string> user_data_folder_impl() const override { return data_folder; }

  private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::thread::id m_main_thread = std::this_thread::get_id();
};

Reply call(BenchPlatform& platform, Bridge& bridge, std::string command, json body) {
    CallRequest request;
    request.command = std::move(command);
    request.body = std::move(body);
    request.key = bridge.call_key();
    request.url = "quorbel://localhost/";
    auto reply = std::make_shared<std::optional<Reply>>();
    bridge.receive(std::move(request), [reply](Reply got) { *reply = std::move(got); });
    platform.run_until([&] { return reply->has_value(); });
    return std::move(**reply);
}

class CountingEvents final : public updater::DownloadEvents {
  public:
    uint64_t bytes = 0;
    std::size_t downloads = 0;

    void started(std::optional<uint64_t>) override { ++downloads; }
    void progress(std::size_t length) override { bytes += length; }
    void finished() override {}
};

int direct_update(const Config& config, std::map<std::string, std::string>& options,
                  const std::filesystem::path& program) {
    using namespace updater;
    using clock = std::chrono::steady_clock;
    auto settings = MUST(parse_settings(config.plugin_settings("updater")));
    CheckContext context;
    context.current_version = MUST(parse_version(config.app_version));
    context.extra_ca_file = options["--ca"];
    auto failed = [](const char* what, const std::string& error) {
        std::fprintf(stderr, "%s: %s\n", what, error.c_str());
        return 1;
    };
    auto start = clock::now();
    auto swapped = start;
    // Each stage's time, up to the next one's start: where an update spends it.
    std::string stages;
    auto last = start;
    auto stage_done = [&](std::string_view name) {
        auto now = clock::now();
        char took[32];
        std::snprintf(took, sizeof took, " %.3f", std::chrono::duration<double>(now - last).count());
        stages += " " + std::string(name) + took;
        last = now;
    };
    auto update = check_for_update(settings, CheckOptions{}, context);
    if (!update || !*update)
        return failed("check", update ? "no update offered" : update.error().text());
    stage_done("check");
    const auto& offer = (*update)->offer;
    auto target = bundle_target_of(program.string(), config.identifier, config.app_name);
    if (!target)
        return failed("bundle", target.error());
    if (auto can = check_can_install(*target, offer.unpacked_size, Elevation::Never); !can)
        return failed("check_can_install", can.error());
    CountingEvents events;
    Elevate elevate = [](const std::vector<std::string>&) -> Result<> {
        return failure("no elevation in the benchmark");
    };
    std::string_view running = "download";
    InstallOptions install;
    install.before_step = [&](InstallStep step) {
        stage_done(running);
        running = install_step_name(step);
        if (step == InstallStep::RemoveOld)
            swapped = clock::now();
    };
    Trust trust{settings.trusted_pubkeys(), config.app_name};
    DownloadOptions download;
    if (options.contains("--cache"))
        download.part_folder = part_folder(options["--cache"], config.identifier);
    if (offer.delta) {
        auto verified = download_delta(**update, trust, download, events);
        if (!verified)
            return failed("download_delta", verified.error());
        if (auto installed = install_delta(*target, *verified, elevate, install); !installed)
            return failed("install_delta", installed.error());
    } else {
        auto verified = download_update(**update, trust, download, events);
        if (!verified)
            return failed("download_update", verified.error());
        if (auto installed = install_update(*target, *verified, elevate, install); !installed)
            return failed("install_update", installed.error());
    }
    auto end = clock::now();
    stage_done(running);
    if (options.contains("--expect-bytes") &&
        (events.downloads != 1 || events.bytes != std::stoull(options["--expect-bytes"]))) {
        std::fprintf(stderr, "the update fetched %llu bytes in %zu downloads, not %s bytes in one\n",
                     static_cast<unsigned long long>(events.bytes), events.downloads,
                     options["--expect-bytes"].c_str());
        return 1;
    }
    auto seconds = [&](clock::time_point at) { return std::chrono::duration<double>(at - start).count(); };
    std::fprintf(stderr, "stages%s\n", stages.c_str());
    std::fprintf(stderr, "%s swap %.3f end %.3f\n", offer.delta ? "delta" : "full", seconds(swapped),
                 seconds(end));
    return 0;
}

// The updater's clock, when this build lets it be set: true when it was.
template <typename Options> bool set_clock(Options& options, std::chrono::system_clock::time_point at) {
    if constexpr (requires { options.now; }) {
        auto from = std::chrono::steady_clock::now();
        options.now = [at, from] {
            return at + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::steady_clock::now() - from);
        };
        return true;
    } else {
        return false;
    }
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kb(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// The peak resident size starts again from the current one (Linux 4.0 and later).
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

} // namespace

int main(int argc, char** argv) {
    auto start = std::chrono::steady_clock::now();
    std::map<std::string, std::string> options{{"--bundle", "QuorBel.app"}};
    for (int i = 1; i + 1 < argc; i += 2)
        options[argv[i]] = argv[i + 1];
    for (const char* required : {"--manifest", "--ca", "--pubkey-b64", "--dest"}) {
        if (!options.contains(required)) {
            std::fprintf(stderr, "usage: %s --manifest URL --ca CA_FILE --pubkey-b64 BASE64 --dest DIR\n",
                         argv[0]);
            return 2;
        }
    }
    // The installed bundle that the update replaces: a release unpacked there already, or a folder of the
    // Contents/MacOS layout made here.
    auto bundle = std::filesystem::path(options["--dest"]) / options["--bundle"];
    auto config = MUST(Config::parse(embedded_config_text()));
    if (!options.contains("--installed")) {
        std::filesystem::create_directories(bundle / "Contents/MacOS");
        // An update replaces only a bundle that names this application.
        std::ofstream info(bundle / "Contents/Info.plist", std::ios::trunc);
        info << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>"
             << config.identifier << "</string></dict></plist>";
    }
    config.app_version = options.contains("--running-version") ? options["--running-version"] : "0.1.10";
    config.plugins["updater"] = {{"endpoints", json::array({options["--manifest"]})},
                                 {"pubkey", options["--pubkey-b64"]}};
    if (options.contains("--settings"))
        config.plugins["updater"].merge_patch(json::parse(options["--settings"]));
    auto program = bundle / (options.contains("--program") ? options["--program"] : "Contents/MacOS/quorbel");
    if (options.contains("--direct"))
        return direct_update(config, options, program);
    UpdaterOptions updater_options{program.string(), options["--ca"]};
    if (options.contains("--now") &&
        !set_clock(updater_options, std::chrono::system_clock::time_point(
                                        std::chrono::seconds(std::stoll(options["--now"]))))) {
        // Said once a start, so that a bench that meant to move the clock reports that it could not.
        std::printf("clock not set: this build's updater reads the system's clock\n");
    }
    std::shared_ptr<Plugin> updater = make_updater_plugin(std::move(updater_options));
    Catalogue catalogue;
    for (auto& entry : builtin_catalogue())
        catalogue.emplace(entry.key, std::move(entry));
    for (const auto& service : {std::shared_ptr<Plugin>(updater), make_opener_plugin(OpenLinks::Yes),
                                make_dialog_plugin(), make_process_plugin()})
        catalogue.emplace(service->catalogue_entry()->key, *service->catalogue_entry());
    auto grant = std::make_shared<const Grant>(MUST(Grant::resolve(catalogue, main_capability())));

    BenchPlatform platform;
    if (options.contains("--data"))
        platform.data_folder = options["--data"];
    if (options.contains("--kill-at-bytes"))
        platform.kill_at_bytes = std::stoull(options["--kill-at-bytes"]);
    if (options.contains("--cache"))
        platform.cache_folder = options["--cache"];
    // Optional: a start ends its workers, waiting for the checks they run, before the updater ends.
    std::optional<Bridge> bridge_holder(std::in_place, platform, grant);
    Bridge& bridge = *bridge_holder;
    bridge.add_webview("main", "main");
    bridge.add_plugin(updater);
    std::vector<std::string> args(argv, argv + argc);
    PluginInit init{config.plugin_settings("updater"), config, platform, bridge, args};
    if (auto initialised = updater->initialize(init); !initialised) {
        std::fprintf(stderr, "%s\n", initialised.error().text().c_str());
        return 1;
    }
    // The start's clean-up, as the shell has it run once the window's page is up.
    updater->on_page_loaded();

    auto cpu = [] {
        rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](timeval t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        return std::pair{seconds(usage.ru_utime), seconds(usage.ru_stime)};
    };
    auto lap = [&, last = start, last_cpu = cpu()](const char* stage) mutable {
        auto now = std::chrono::steady_clock::now();
        auto now_cpu = cpu();
        if (options.contains("--stages"))
            std::fprintf(stderr, "%-22s %7.3f s wall %7.3f s user %7.3f s sys\n", stage,
                         std::chrono::duration<double>(now - last).count(), now_cpu.first - last_cpu.first,
                         now_cpu.second - last_cpu.second);
        last = now;
        last_cpu = now_cpu;
    };
    lap("start");
    auto check = call(platform, bridge, "plugin:updater|check", json::object());
    if (options.contains("--start-only")) {
        if (!check.ok)
            std::printf("failed: %s\n", check.body.c_str());
        else if (check.body == "null")
            std::printf("answer null\n");
        else
            std::printf("answer %s\n", json::parse(check.body).value("version", "?").c_str());
        if (options.contains("--menu")) {
            // The menu's check always ends in a message: the server's word, a failure, "up to date" or the
            // question.
            updater->on_menu_command(MenuCommand::CheckForUpdates, "main");
            platform.run_until([&] { return !platform.messages.empty(); });
            std::printf("menu %s\n", platform.messages.front().c_str());
        }
        // The workers run what they have to the end: the background check, which must not be cut short here.
        bridge_holder.reset();
        updater->on_exit();
        return check.ok ? 0 : 1;
    }
    long question_kb = status_kb("VmRSS");
    if (options.contains("--memory") && !reset_peak()) {
        std::fprintf(stderr, "the peak resident size cannot be reset here\n");
        return 1;
    }
    if (!check.ok || check.body == "null") {
        std::fprintf(stderr, "check: %s\n", check.body.c_str());
        return 1;
    }
    lap("check");
    auto rid = json::parse(check.body)["rid"];
    json download{{"onEvent", "__CHANNEL__:1"}, {"rid", rid}};
    if (options.contains("--stages")) {
        auto bytes = call(platform, bridge, "plugin:updater|download", download);
        lap("download + verify");
        auto install = call(platform, bridge, "plugin:updater|install",
                            {{"updateRid", rid}, {"bytesRid", json::parse(bytes.body)}});
        lap("install");
        std::fprintf(stderr, "%zu channel messages\n", platform.evals);
        return install.ok ? 0 : 1;
    }
    auto install = call(platform, bridge, "plugin:updater|download_and_install", download);
    if (!install.ok) {
        std::fprintf(stderr, "download_and_install: %s\n", install.body.c_str());
        return 1;
    }
    if (options.contains("--memory"))
        std::printf("memory question-kb %ld peak-kb %ld\n", question_kb, status_kb("VmHWM"));
    if (options.contains("--expect-bytes") &&
        (platform.downloads != 1 || platform.downloaded != std::stoull(options["--expect-bytes"]))) {
        std::fprintf(stderr, "the update fetched %llu bytes in %zu downloads, not %s bytes in one\n",
                     static_cast<unsigned long long>(platform.downloaded), platform.downloads,
                     options["--expect-bytes"].c_str());
        return 1;
    }
    return 0;
}
