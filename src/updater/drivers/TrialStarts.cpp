// The count of a trial's starts, its pass, and the way back after starts that did not pass.
#include "updater/drivers/TrialStarts.h"

#include "base/Notice.h"
#include "base/RegularFile.h"
#include "updater/check/SemVer.h"
#include "updater/core/DataFile.h"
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
    // Exchanged first, recorded after: a kill in between leaves the previous release at the bundle path,
    // which never counts this one's starts, rather than this one with its trial forgotten.
    auto target = m_core.install_target();
    if (!target) {
        notice("update " + version + " did not start twice, and cannot go back", target.error());
        return Start::Runs;
    }
    auto back = exchange_back(*target);
    if (!back) {
        notice("update " + version + " did not start twice, and cannot go back", back.error());
        return Start::Runs;
    }
    m_core.trial().trial_failed(version, did_not_start_twice);
    if (auto folder = m_core.data_folder())
        keep_data_file(*folder, undone_file_name, version + " " + std::string(did_not_start_twice) + "\n");
    notice("update " + version + " did not start twice",
           "went back to " + m_core.app_name() + " " + back->version.value_or("(its earlier version)"));
    std::vector<std::string> argv{target->executable.string()};
    if (args.size() > 1)
        argv.insert(argv.end(), args.begin() + 1, args.end());
    // This program now stands in the kept folder: it must not go on even when the previous one did not start.
    if (auto started = m_platform.spawn_detached(argv); !started)
        notice("could not start " + argv[0] + "; start it again", started.error());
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
    spawn([this, &user, exit] {
        guarded("update undone", [&] {
            if (!exit.stop_requested())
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
