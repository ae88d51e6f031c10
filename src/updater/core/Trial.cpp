// The trial file. Text, one record per line, at most trial_file_limit bytes:
//
//   quorbel-trial 1
//   on-trial 0.2.0 1
//   failed 0.2.0 exit status 3
//   failed 0.1.12 no window within 60 seconds
//
// The first line names the format and its version; a file without it, or with another version, is damaged.
// "on-trial <version> <starts>": the release on trial and its starts that have not passed (at most once).
// "failed <version> <reason>": a release that failed its trial here, the reason to the end of the line; the
// newest first. A release that went back still reads what a later one wrote: a later format adds kinds of
// line (which a reader skips, and a writer drops) and changes the version only when these lines change
// meaning. A known line that does not read as above makes the whole file damaged, which is taken as no
// record.
//
// Every change is a read and a write, and the processes of one copy (a second copy started during a trial,
// the watcher of the release before) take turns on a lock of the data folder itself, so that none writes over
// what another wrote since its read. flock lets go when its holder ends, however it ends.
#include "updater/core/Trial.h"

#include "base/Fd.h"
#include "base/Notice.h"
#include "base/RegularFile.h"
#include "base/Text.h"
#include "updater/check/SemVer.h"
#include "updater/core/DataFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>

namespace quorbel::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view format_line = "quorbel-trial 1";
// A version longer than this is not remembered: the file must stay within its limit.
constexpr std::size_t version_limit = 256;
constexpr std::size_t trial_file_limit = 4096;
// A count that no run of starts reaches; it keeps the number from wrapping.
constexpr unsigned starts_limit = 1000;

bool is_version(std::string_view text) {
    return !text.empty() && text.size() <= version_limit && parse_version(text);
}

// One line, printable, within its limit: what the watcher says may come from a signal's name or a system
// text.
std::string one_line_reason(std::string_view reason) {
    auto text = utf8_lossy(reason);
    for (auto& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    auto trimmed = std::string(trim(text, " "));
    if (trimmed.size() > failure_reason_limit) {
        std::size_t cut = failure_reason_limit;
        // Not inside a UTF-8 sequence: back to the start of the character at the cut.
        while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xc0) == 0x80)
            --cut;
        trimmed = std::string(trim(std::string_view(trimmed).substr(0, cut), " "));
    }
    return trimmed;
}

// What identifies the record on disk: every write puts a new file in its place.
std::tuple<ino_t, time_t, long, off_t> record_identity(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0)
        return {};
    return {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

// A turn at the record among the processes of this copy, held while the object lives. While others write,
// this one waits for its turn; a holder that writes nothing for a while (stopped, or hung on a network file
// system) is not waited for, since a start must go on: the record is then read and written without a turn.
class Turn {
  public:
    explicit Turn(const std::optional<fs::path>& folder) {
        if (!folder)
            return;
        std::error_code error;
        fs::create_directories(*folder, error);
        // O_DIRECTORY: anything else in its place (a FIFO too) is refused before it is opened.
        m_folder = Fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        auto record = *folder / trial_file_name;
        auto seen = record_identity(record);
        int idle = 0;
        while (m_folder && idle < idle_attempts) {
            if (::flock(m_folder.get(), LOCK_EX | LOCK_NB) == 0)
                return;
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            std::this_thread::sleep_for(turn_pause);
            auto now = record_identity(record);
            idle = now == seen ? idle + 1 : 0;
            seen = now;
        }
        m_folder.reset();
    }

  private:
    // Two seconds without a write by the holder.
    static constexpr int idle_attempts = 200;
    static constexpr auto turn_pause = std::chrono::milliseconds(10);
    Fd m_folder; // its close lets go of the lock
};

// The text before the first space and the rest after it.
} // namespace

const FailedRelease* TrialRecord::failure_of(std::string_view version) const {
    auto found = std::ranges::find(failed, version, &FailedRelease::version);
    return found == failed.end() ? nullptr : &*found;
}

std::string trial_record_text(const TrialRecord& record) {
    std::string text(format_line);
    text += '\n';
    if (!record.on_trial.empty())
        text += "on-trial " + record.on_trial + " " + std::to_string(record.unfinished_starts) + "\n";
    for (const auto& failed : record.failed)
        text += "failed " + failed.version + " " + failed.reason + "\n";
    return text;
}

std::optional<TrialRecord> parse_trial_record(std::string_view text) {
    auto lines = lines_after_format(text, format_line);
    if (!lines)
        return std::nullopt;
    TrialRecord record;
    bool trial_seen = false;
    for (auto line : *lines) {
        auto [kind, rest] = first_word(line);
        if (kind == "on-trial") {
            auto [version, starts] = first_word(rest);
            auto count = parse_decimal<unsigned>(starts);
            if (trial_seen || !is_version(version) || !count || *count > starts_limit)
                return std::nullopt;
            record.on_trial = std::string(version);
            record.unfinished_starts = *count;
            trial_seen = true;
        } else if (kind == "failed") {
            auto [version, reason] = first_word(rest);
            if (!is_version(version) || one_line_reason(reason) != reason)
                return std::nullopt;
            // A version named twice is the newest of the two; more than the limit were never written.
            if (!record.failure_of(version) && record.failed.size() < failed_releases_limit)
                record.failed.push_back({std::string(version), std::string(reason)});
        }
    }
    return record;
}

TrialFile::TrialFile(std::optional<fs::path> folder) : m_folder(std::move(folder)) {}

TrialRecord TrialFile::read() const {
    if (!m_folder)
        return {};
    auto text = read_small_file(*m_folder / trial_file_name, trial_file_limit);
    if (!text)
        return {};
    return parse_trial_record(*text).value_or(TrialRecord{});
}

std::optional<FailedRelease> TrialFile::failure_of(std::string_view version) const {
    std::lock_guard lock(m_mutex);
    auto record = read();
    if (auto failed = record.failure_of(version))
        return *failed;
    return std::nullopt;
}

bool TrialFile::keep(const TrialRecord& record) {
    if (m_folder && keep_data_file(*m_folder, trial_file_name, trial_record_text(record)))
        return true;
    if (!std::exchange(m_told_unkept, true)) {
        notice("update trial", m_folder ? (*m_folder / trial_file_name).string() +
                                              " could not be written: this copy remembers no trial of an "
                                              "update, neither its starts nor a release that failed one"
                                        : "this copy has no data folder: it remembers no trial of an update, "
                                          "neither its starts nor a release that failed one");
    }
    return false;
}

bool TrialFile::put_on_trial(std::string_view version) {
    std::lock_guard lock(m_mutex);
    if (!is_version(version))
        return false;
    Turn turn(m_folder);
    auto record = read();
    record.on_trial = std::string(version);
    record.unfinished_starts = 0;
    return keep(record);
}

TrialStart TrialFile::begin_trial_start(std::string_view running) {
    std::lock_guard lock(m_mutex);
    // A start that is not on trial, as nearly all are, only reads; one on trial reads again in its turn.
    if (read().on_trial != running || running.empty())
        return {};
    Turn turn(m_folder);
    auto record = read();
    if (record.on_trial != running)
        return {};
    TrialStart start{true, record.unfinished_starts, false};
    record.unfinished_starts = std::min(record.unfinished_starts + 1, starts_limit);
    start.counted = keep(record);
    return start;
}

bool TrialFile::trial_passed(std::string_view version) {
    std::lock_guard lock(m_mutex);
    auto names = [&](const TrialRecord& record) {
        return record.on_trial == version || record.failure_of(version);
    };
    // Nothing to forget, as at nearly every start: only a read.
    if (!names(read()))
        return true;
    Turn turn(m_folder);
    auto record = read();
    if (!names(record))
        return true;
    if (record.on_trial == version) {
        record.on_trial.clear();
        record.unfinished_starts = 0;
    }
    std::erase_if(record.failed, [&](const auto& failed) { return failed.version == version; });
    return keep(record);
}

bool TrialFile::trial_failed(std::string_view version, std::string_view reason) {
    std::lock_guard lock(m_mutex);
    if (!is_version(version))
        return false;
    Turn turn(m_folder);
    auto record = read();
    if (record.on_trial == version) {
        record.on_trial.clear();
        record.unfinished_starts = 0;
    }
    std::erase_if(record.failed, [&](const auto& failed) { return failed.version == version; });
    record.failed.insert(record.failed.begin(), {std::string(version), one_line_reason(reason)});
    if (record.failed.size() > failed_releases_limit)
        record.failed.resize(failed_releases_limit);
    return keep(record);
}

} // namespace quorbel::updater
