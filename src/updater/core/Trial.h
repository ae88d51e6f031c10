// The trial of a newly installed release, kept in this copy's data folder: the release on trial and how many
// of its starts did not pass, and the releases that failed their trial here, so that none is offered again
// unasked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

// The name of the file, in the application's own data folder.
inline constexpr std::string_view trial_file_name = "trial";

// At most this many failed releases are remembered, the newest ones: enough to stop each from coming back,
// few enough that the file stays one small read.
inline constexpr std::size_t failed_releases_limit = 4;

// A reason is one line for a question and a log, cut after this many bytes.
inline constexpr std::size_t failure_reason_limit = 200;

struct FailedRelease {
    std::string version;
    // What ended its trial: "exit status 3", "signal SIGSEGV", "no window within 60 seconds".
    std::string reason;
    bool operator==(const FailedRelease&) const = default;
};

struct TrialRecord {
    std::string on_trial; // the version on trial; empty when none is
    unsigned unfinished_starts = 0;
    std::vector<FailedRelease> failed; // newest first, at most failed_releases_limit
    bool operator==(const TrialRecord&) const = default;

    const FailedRelease* failure_of(std::string_view version) const;
};

// The record as the file holds it, and back; none when the text is damaged (or from a later, different
// format), which a reader takes as no record at all.
std::string trial_record_text(const TrialRecord&);
std::optional<TrialRecord> parse_trial_record(std::string_view);

// A start of the release on trial, as begin_trial_start counted it.
struct TrialStart {
    bool on_trial = false;           // the running release is the one on trial
    unsigned earlier_unfinished = 0; // its starts before this one that did not pass
    bool counted = false;            // this start was written down (false: the data folder cannot be written)
};

// The file `folder`/trial: read without blocking or following a link (a damaged, absent or unreadable one
// is an empty record), written beside itself and renamed over, so that a kill or a full disk leaves the old
// record or the new one. Without a folder, or with one that cannot be written, nothing is remembered and
// standard error says so once for this object. Each change is one read and one write, and the calls of every
// process of this copy take turns (a lock of the folder; a holder that writes nothing for two seconds is not
// waited for).
class TrialFile {
  public:
    explicit TrialFile(std::optional<std::filesystem::path> folder);
    TrialFile(const TrialFile&) = delete;
    TrialFile& operator=(const TrialFile&) = delete;

    TrialRecord read() const;
    std::optional<FailedRelease> failure_of(std::string_view version) const;

    // The installation put `version` in place: it is on trial, no start of it counted yet.
    bool put_on_trial(std::string_view version);
    // First thing at a start of `running`: when it is the release on trial, counts this start as one that has
    // not passed yet (one read and one write); otherwise only reads.
    TrialStart begin_trial_start(std::string_view running);
    // `version` showed its window and answered its page: it is no longer on trial, nor remembered as failed.
    bool trial_passed(std::string_view version);
    // `version` failed its trial (the way back was taken): remembered with `reason`, as the newest.
    bool trial_failed(std::string_view version, std::string_view reason);

  private:
    bool keep(const TrialRecord&);

    std::optional<std::filesystem::path> m_folder;
    mutable std::mutex m_mutex;
    bool m_told_unkept = false;
};

} // namespace quorbel::updater
