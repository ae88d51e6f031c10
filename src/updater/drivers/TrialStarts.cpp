// The count of a trial's starts, its pass, and the way back after starts that did not pass.
#include "updater/drivers/TrialStarts.h"

#include "base/Notice.h"
#include "base/RegularFile.h"
#include "updater/check/SemVer.h"
#include "updater/drivers/BackWithRights.h"
#include "updater/install/Kept.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

namespace quorbel::updater {

namespace {

// The word is one short line: a version and a reason of at most failure_reason_limit bytes.
constexpr std::size_t undone_limit = 512;

namespace fs = std::filesystem;

// A job of a worker, or a C callback's tail: nothing it throws goes further than a line on standard error.
template <typename Job> void guarded(std::string_view what, Job&& job) {
    try {
        job();
    } catch (const std::exception& error) {
        notice(what, error.what());
    } catch (...) {
        notice(what, "an unknown error");
    }
}

} // namespace

TrialStarts::TrialStarts(UpdaterCore& core, Platform& platform, std::function<void()> end_start)
    : m_core(core), m_platform(platform), m_end_start(std::move(end_start)) {}

TrialStarts::Start TrialStarts::begin(const std::vector<std::string>& args, Bridge& bridge) {
    auto version = m_core.current_version();
    auto start = m_core.trial().begin_trial_start(version);
    m_on_trial = start.on_trial;
    if (!start.on_trial)
        return Start::Runs;
    if (start.earlier_unfinished < unfinished_starts_limit) {
        // Armed before any page runs: a page makes its first calls while it loads, often answered before the
        // load has finished, and may make none after.
        bridge.after_next_answer([this] {
            guarded("update trial", [&] {
                {
                    std::lock_guard lock(m_pass_mutex);
                    m_answered = true;
                }
                pass_when_both();
            });
        });
        return Start::Runs;
    }
    auto target = m_core.install_target();
    if (!target) {
        notice("update " + version + " did not start twice, and cannot go back", target.error());
        return Start::Runs;
    }
    WayBack way{version, std::string(did_not_start_twice), m_core.data_folder(), {}, {}, {}, {}};
    if (args.size() > 1)
        way.args.assign(args.begin() + 1, args.end());
    way.start = [this](const std::vector<std::string>& argv) { return m_platform.spawn_detached(argv); };
    way.exchange = [this, &version](const BundleTarget& bundle,
                                    const ExchangeBackOptions& options) -> Result<ExchangedBack> {
        auto back = exchange_back(bundle, options);
        if (back || !needs_rights(back.error()))
            return back;
        // Before the window, on the main thread: the elevation program asks the person itself.
        auto kept = kept_release(bundle);
        auto rights = go_back_with_rights(
            bundle, m_platform.can_elevate(),
            [this](const std::vector<std::string>& argv) { return m_platform.run_elevated(argv); });
        if (rights.went_back)
            return ExchangedBack{kept ? kept->version : std::nullopt, version};
        // This release runs on; once its page shows, the person is told what happened.
        auto failed =
            m_core.app_name() + " " + version + " could not start (" + std::string(did_not_start_twice) + ")";
        m_untold = go_back_needs_rights_message(m_core.app_name(), kept ? kept->version.value_or("") : "",
                                                rights.not_given, rights.command, failed);
        return failure(m_untold->message);
    };
    auto back = go_back(*target, m_core.trial(), way);
    if (!back) {
        notice("update " + version + " did not start twice, and cannot go back", back.error());
        return Start::Runs;
    }
    notice("update " + version + " did not start twice",
           "went back to " + m_core.app_name() + " " + back->version.value_or("(its earlier version)"));
    // This program now stands in the kept folder: it must not go on even when the previous one did not start.
    m_end_start();
    return Start::WentBack;
}

void TrialStarts::page_loaded(UpdateUser& user, const std::function<void(std::function<void()>)>& spawn,
                              std::stop_token exit) {
    if (m_on_trial) {
        {
            std::lock_guard lock(m_pass_mutex);
            m_spawn = spawn;
            m_exit = exit;
        }
        pass_when_both();
    }
    // Taken here, on the main thread: told once, whatever loads the page again.
    spawn([this, &user, exit, untold = std::exchange(m_untold, std::nullopt)]() mutable {
        guarded("update undone", [&] {
            if (exit.stop_requested())
                return;
            if (untold)
                user.tell(std::move(*untold));
            tell_undone(user);
        });
    });
}

void TrialStarts::pass_when_both() {
    std::unique_lock lock(m_pass_mutex);
    if (!m_answered || !m_spawn || std::exchange(m_passing, true))
        return;
    auto spawn = m_spawn;
    auto exit = m_exit;
    lock.unlock();
    spawn([this, exit] {
        guarded("update trial", [&] {
            if (!exit.stop_requested())
                m_core.trial().trial_passed(m_core.current_version());
        });
    });
}

void TrialStarts::tell_undone(UpdateUser& user) {
    auto folder = m_core.data_folder();
    if (!folder)
        return;
    auto file = *folder / undone_file_name;
    auto word = read_small_file(file.string(), undone_limit);
    if (!word)
        return;
    // Removed before the dialog: an end while it shows does not tell it again. A file that stays (a folder
    // that cannot be written) would be told at every start: then it is not told.
    std::error_code error;
    if (!fs::remove(file, error) || error) {
        notice("update undone",
               file.string() + " could not be removed, so it is not told: " + error.message());
        return;
    }
    auto line = std::string_view(*word);
    if (!line.ends_with('\n') || line.find('\n') != line.size() - 1)
        return;
    line.remove_suffix(1);
    auto space = line.find(' ');
    if (space == std::string_view::npos)
        return;
    if (std::ranges::any_of(line, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return;
    auto failed_text = line.substr(0, space);
    auto reason = line.substr(space + 1);
    // Only a release after this one went back to it; a word for another (a copy gone forward by hand) is no
    // news here.
    auto failed = parse_version(failed_text);
    auto now = parse_version(m_core.current_version());
    if (!failed || !now || compare(*now, *failed) >= 0)
        return;
    auto message = update_undone_message(m_core.app_name(), failed_text, reason, m_core.current_version());
    notice("update undone", message.message);
    user.tell(std::move(message));
}

} // namespace quorbel::updater
