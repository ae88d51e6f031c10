// Every word of the updater that a person reads in a window: the question when an update is found (the same
// at start and from the menu), what the menu's check says it found, and the progress window. The page's texts
// are the errors themselves, made where they arise.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel::updater {

// Downloads up to this size need no word about a metered connection.
inline constexpr uint64_t metered_free_bytes = 256 * 1024;

// What the question needs to know of a found update.
struct UpdateFacts {
    std::string version;
    bool critical = false;
    std::optional<uint64_t> download_size; // what the update would fetch; none when unknown
    bool metered = false;
    std::optional<std::string> cannot_install; // why this copy cannot install it, and what the user can do
    // Why it could not start on this computer before (it failed its trial here); none when it has not.
    std::optional<std::string> failed_before;
    std::string app_name;
};

struct UpdateQuestion {
    std::string title;
    std::string message;
    bool ask = true; // false: an announcement with one button, nothing to install
};

// The question says what a metered connection would carry, and an update that cannot be installed is only
// announced. A release that could not start here before is asked about again ("Try it again?"); a critical
// one names what went wrong.
UpdateQuestion update_question(const UpdateFacts&);

// The question as a dialog: Yes or Later, or for an announcement only OK.
MessageDialog question_dialog(const UpdateQuestion&, std::optional<std::string> parent_window);

// Whether the download needs the user's word on a metered connection.
bool needs_metered_consent(const UpdateFacts&);

// The question on a metered connection when the smaller download (a delta) could not be used and the whole
// release would be fetched instead; its first button agrees.
MessageDialog whole_release_question(const UpdateFacts&);

// The question on a metered connection when the download turns out larger than the question said (or than
// metered_free_bytes, when it named no size); `facts.download_size` is the real size, if the server names it.
// Its first button agrees.
MessageDialog larger_download_question(const UpdateFacts&);

// What the menu's "Check for Updates…" says when it cannot check, finds nothing, or cannot install.
MessageDialog check_failed_message(std::string_view app_name, std::string_view error);
MessageDialog up_to_date_message(std::string_view app_name, std::string_view version);
// What it says when every endpoint waits: `later`, the check's own text ("The update server asked QuorBel to
// check again later (in about 2 hours).").
MessageDialog check_later_message(std::string_view later);
MessageDialog update_failed_message(std::string_view error);
// What it says when the server's answer expired and offers nothing: `stale`, the check's own text ("the
// update server's answer expired on 2027-01-19; QuorBel cannot tell whether it is up to date").
MessageDialog check_stale_message(std::string_view stale);

// What the version that was gone back to says once: `failed` (of `app_name`) could not start for `reason`, so
// `now` runs again.
MessageDialog update_undone_message(std::string_view app_name, std::string_view failed,
                                    std::string_view reason, std::string_view now);

// What a start says of a copy that an update left and this one could not remove (`why`: the system's text):
// the folder and the command that removes it, with "Remove…" (first) and "Keep" when administrator rights can
// be asked for, else "OK" only. `command` is the command for the person to copy.
MessageDialog leftover_message(std::string_view app_name, std::string_view folder, std::string_view why,
                               std::string_view command, bool can_remove);
// What "Remove…" says when the removal with administrator rights failed.
MessageDialog leftover_removal_failed_message(std::string_view folder, std::string_view error,
                                              std::string_view command);

// The application menu's item while an older release is kept: "Go back to 0.1.10…".
std::string go_back_label(std::string_view kept_version);
// Its question, "Go Back" (the default) or "Cancel".
MessageDialog go_back_question(std::string_view app_name, std::string_view kept_version,
                               std::string_view running_version);
// The question when a signed manifest withdraws the running release, "Yes" (the default) or "No": "QuorBel
// 0.2.0 was withdrawn by its publisher: <reason>. Go back to 0.1.10?".
MessageDialog withdrawn_question(std::string_view app_name, std::string_view running_version,
                                 std::string_view to_version, std::string_view reason);
// Why going back did not happen (`why`: the refusal's own text, which says that nothing was changed).
MessageDialog go_back_failed_message(std::string_view why);
// Why going back did not happen where only administrator rights would do: `not_given` is why it was not done
// with them (the elevation cancelled or refused); else `command`, when no program here asks for them, is what
// the person runs instead; with neither the bundle has no helper to use them. `failed_start` says why the
// way back was taken when the person did not choose it ("QuorBel 0.2.0 could not start (…)").
MessageDialog go_back_needs_rights_message(std::string_view app_name, std::string_view kept_version,
                                           std::string_view not_given, std::string_view command,
                                           std::string_view failed_start = {});

// The progress window: its title, its line above the bar, and the texts under it.
inline constexpr std::string_view installing_text = "Installing…";
inline constexpr std::string_view connecting_text = "Connecting…";
ProgressWindow progress_window(std::string_view app_name, std::string_view version, std::string parent);

// "12 bytes", "512.0 kB of 4.5 MB"; decimal units, as GNOME shows sizes.
std::string decimal_size_text(uint64_t bytes);
std::string progress_text(uint64_t received, std::optional<uint64_t> total);

} // namespace quorbel::updater
