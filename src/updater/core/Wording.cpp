// The updater's words.
#include "updater/core/Wording.h"

#include <cstdio>
#include <iterator>

namespace quorbel::updater {

// Composes the updater's dialogs and progress texts as plain values; nothing here shows a window
// or waits for an answer. update_question chooses the wording from UpdateFacts, adding the metered
// warning when needs_metered_consent says so, and question_dialog turns the result into a dialog
// with fitting buttons. The other dialogs are built in one step from their arguments. Sizes go
// through decimal_size_text, so questions and progress show them alike. No state is kept between
// calls.
bool needs_metered_consent(const UpdateFacts& facts) {
    // An unknown size needs consent just as a large one does; a download of exactly
    // metered_free_bytes does not.
    return facts.metered && (!facts.download_size || *facts.download_size > metered_free_bytes);
}

// The message grows from up to three parts: what is offered, the metered warning and the closing
// question. The later parts bring their own leading space.
UpdateQuestion update_question(const UpdateFacts& facts) {
    const auto& version = facts.version;
    // Comes before everything else: an update that cannot be installed gets neither a size nor a
    // question. The false becomes `ask`, for which question_dialog offers only OK.
    if (facts.cannot_install)
        return {"Update Available", "Update " + version + " is available. " + *facts.cannot_install, false};
    UpdateQuestion question;
    question.title = facts.critical ? "Important Update" : "Update Available";
    // For version 2.1 and the reason "exit status 3" this reads "Update 2.1 is an important
    // update, but it could not start on this computer before (exit status 3)." An empty reason
    // drops the brackets too.
    if (facts.failed_before && facts.critical) {
        const auto& reason = *facts.failed_before;
        question.message = "Update " + version + " is an important update, but it could not start on this " +
                           "computer before" + (reason.empty() ? "" : " (" + reason + ")") + ".";
    } else if (facts.failed_before) {
        // The reason is left out here, and the app's name takes the place of the word "Update".
        question.message = facts.app_name + " " + version + " could not start on this computer before.";
    } else {
        question.message = facts.critical ? "Update " + version + " is an important update."
                                          : "Update " + version + " is available.";
    }
    if (needs_metered_consent(facts)) {
        question.message += facts.download_size ? " It is a " + decimal_size_text(*facts.download_size) +
                                                      " download, and your connection is metered."
                                                : " Its size is unknown, and your connection is metered.";
    }
    // Follows failed_before alone, so a critical update that failed is also offered as another
    // try.
    question.message += facts.failed_before ? " Try it again?" : " Install now?";
    return question;
}

// The parent window is moved into whichever dialog is returned. Only a question that asks gets two
// buttons.
MessageDialog question_dialog(const UpdateQuestion& question, std::optional<std::string> parent_window) {
    if (!question.ask)
        return {question.title, question.message, MessageKind::Warning, {"OK"}, std::move(parent_window)};
    return {question.title, question.message, MessageKind::Info, {"Yes", "Later"}, std::move(parent_window)};
}

// download_size is worded as the size of the whole release, so it must hold that and not the size
// of the smaller download that could not be used.
MessageDialog whole_release_question(const UpdateFacts& facts) {
    MessageDialog dialog;
    dialog.title = "Update Available";
    dialog.message = "The smaller download of update " + facts.version +
                     " could not be used. The whole release is " +
                     (facts.download_size ? "a " + decimal_size_text(*facts.download_size) + " download"
                                          : "a download of unknown size") +
                     ", and your connection is metered. Download it now?";
    dialog.kind = MessageKind::Warning;
    dialog.buttons = {"Yes", "Later"};
    return dialog;
}

// Without a size the sentence still holds together: "than you were told: its size is unknown, and
// your connection is metered."
MessageDialog larger_download_question(const UpdateFacts& facts) {
    MessageDialog dialog;
    dialog.title = "Update Available";
    dialog.message =
        "Update " + facts.version + " is a larger download than you were told: " +
        (facts.download_size ? decimal_size_text(*facts.download_size) : std::string("its size is unknown")) +
        ", and your connection is metered. Download it now?";
    dialog.kind = MessageKind::Warning;
    dialog.buttons = {"Yes", "Later"};
    return dialog;
}

// The error ends the sentence as it is; no full stop is added, unlike in check_stale_message.
MessageDialog check_failed_message(std::string_view app_name, std::string_view error) {
    return {"Update Check Failed",
            std::string(app_name) + " could not check for updates: " + std::string(error),
            MessageKind::Warning,
            {"OK"},
            std::nullopt};
}

MessageDialog up_to_date_message(std::string_view app_name, std::string_view version) {
    return {"You're up to date",
            std::string(app_name) + " " + std::string(version) + " is the newest version.",
            MessageKind::Info,
            {"OK"},
            std::nullopt};
}

MessageDialog check_later_message(std::string_view later) {
    return {"Update Check Postponed", std::string(later), MessageKind::Info, {"OK"}, std::nullopt};
}

MessageDialog check_stale_message(std::string_view stale) {
    // The check's text is a clause of a line on standard error; in a window it is a sentence.
    std::string message(stale);
    // Only a plain a to z is raised: "the list is old" becomes "The list is old." Any other first
    // byte, such as a digit or part of a UTF-8 letter, stays as it is.
    if (!message.empty() && message[0] >= 'a' && message[0] <= 'z')
        message[0] = static_cast<char>(message[0] - 'a' + 'A');
    return {"Update Status Unknown", message + ".", MessageKind::Warning, {"OK"}, std::nullopt};
}

MessageDialog update_failed_message(std::string_view error) {
    return {"Update Failed", std::string(error), MessageKind::Warning, {"OK"}, std::nullopt};
}

// The command stands in a paragraph of its own, apart from the sentence before it. `can_remove`
// governs both the sentence about the Remove… button and the button itself, so the two must change
// together.
MessageDialog leftover_message(std::string_view app_name, std::string_view folder, std::string_view why,
                               std::string_view command, bool can_remove) {
    MessageDialog dialog;
    dialog.title = "Old Version Left Behind";
    dialog.message = std::string(app_name) +
                     " was updated, but could not remove the copy the update left in " + std::string(folder) +
                     " (" + std::string(why) +
                     "). It takes space until it is removed. To remove it, run:\n\n" + std::string(command);
    if (can_remove)
        dialog.message += "\n\nOr choose Remove… to remove that folder with administrator rights.";
    dialog.kind = MessageKind::Warning;
    // The vectors are spelled out because a braced list cannot be an operand of the conditional
    // operator.
    dialog.buttons =
        can_remove ? std::vector<std::string>{"Remove…", "Keep"} : std::vector<std::string>{"OK"};
    return dialog;
}

// Repeats the command, so that the folder can still be removed by hand after the attempt failed.
MessageDialog leftover_removal_failed_message(std::string_view folder, std::string_view error,
                                              std::string_view command) {
    return {"Old Version Not Removed",
            std::string(folder) + " could not be removed: " + std::string(error) +
                ". To remove it, run:\n\n" + std::string(command),
            MessageKind::Warning,
            {"OK"},
            std::nullopt};
}

// The escape is the ellipsis character, the same one the Remove… button ends with.
std::string go_back_label(std::string_view kept_version) {
    return "Go back to " + std::string(kept_version) + "\u2026";
}

MessageDialog go_back_question(std::string_view app_name, std::string_view kept_version,
                               std::string_view running_version) {
    std::string app(app_name);
    return {"Go Back",
            "Go back to " + app + " " + std::string(kept_version) + "? " + app + " " +
                std::string(running_version) + " will be removed.",
            MessageKind::Info,
            {"Go Back", "Cancel"},
            std::nullopt};
}

MessageDialog withdrawn_question(std::string_view app_name, std::string_view running_version,
                                 std::string_view to_version, std::string_view reason) {
    // The publisher's sentence ends where the question begins: its own last full stop and blanks go.
    while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ' || reason.back() == '\n'))
        reason.remove_suffix(1);
    // Only the view shrinks; the caller's text is untouched. " Crashes on start.\n" becomes
    // "Crashes on start", and a reason of nothing but stops and blanks becomes empty, which drops
    // the colon as well.
    while (!reason.empty() && (reason.front() == ' ' || reason.front() == '\n'))
        reason.remove_prefix(1);
    std::string app(app_name);
    return {"Release Withdrawn",
            app + " " + std::string(running_version) + " was withdrawn by its publisher" +
                (reason.empty() ? std::string() : ": " + std::string(reason)) + ". Go back to " +
                std::string(to_version) + "?",
            MessageKind::Warning,
            {"Yes", "No"},
            std::nullopt};
}

MessageDialog go_back_failed_message(std::string_view why) {
    // The refusals of the exchange name the folder and say that nothing was changed themselves.
    return {"Could Not Go Back", std::string(why), MessageKind::Warning, {"OK"}, std::nullopt};
}

// Chooses among three messages, the first that fits: the rights were asked for and not given, a
// command can be run by hand, or neither is possible. Each says that nothing was changed, so this
// may only be used while the bundles have not been exchanged.
MessageDialog go_back_needs_rights_message(std::string_view app_name, std::string_view kept_version,
                                           std::string_view not_given, std::string_view command,
                                           std::string_view failed_start) {
    std::string app(app_name);
    // Without a known version the release is called "the previous version", with no app name
    // before it.
    std::string release =
        kept_version.empty() ? "the previous version" : app + " " + std::string(kept_version);
    // A failed start opens the sentence when there is one: "X" becomes "X, and ", so the word
    // after it is "going" in lower case. Without it, "Going" begins the sentence.
    std::string lead = failed_start.empty() ? std::string() : std::string(failed_start) + ", and ";
    std::string message;
    // Tested first, so a refusal is told even when a command was passed too; the command is then
    // not shown.
    if (!not_given.empty())
        message = lead + app + " did not go back to " + release +
                  ": administrator rights were not given, or the installation helper refused (" +
                  std::string(not_given) + "). Nothing was changed.";
    else if (!command.empty())
        message = lead + (lead.empty() ? "Going" : "going") + " back to " + release +
                  " needs administrator rights, and no program here can ask for them. Nothing was changed. "
                  "To go back, run this, then start " +
                  app + " again:\n\n" + std::string(command);
    else
        message = lead + (lead.empty() ? "Going" : "going") + " back to " + release +
                  " needs administrator rights, and this copy of " + app +
                  " has no installation helper to use them. Nothing was changed.";
    return {"Could Not Go Back", std::move(message), MessageKind::Warning, {"OK"}, std::nullopt};
}

// `failed` is the version that did not start and `now` the one in its place. The reason goes into
// the brackets as it comes, in the style of "signal SIGSEGV".
MessageDialog update_undone_message(std::string_view app_name, std::string_view failed,
                                    std::string_view reason, std::string_view now) {
    auto name = std::string(app_name);
    return {"Update Undone",
            name + " " + std::string(failed) + " could not start (" + std::string(reason) + "), so " + name +
                " went back to " + std::string(now) + ". Nothing of yours was changed.",
            MessageKind::Warning,
            {"OK"},
            {}};
}

ProgressWindow progress_window(std::string_view app_name, std::string_view version, std::string parent) {
    return {"Updating " + std::string(app_name),
            "Downloading " + std::string(app_name) + " " + std::string(version), "Cancel", std::move(parent)};
}

// Counts in thousands, not in 1024s: 999 gives "999 bytes" and 1500 gives "1.5 kB".
std::string decimal_size_text(uint64_t bytes) {
    if (bytes < 1000)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"kB", "MB", "GB", "TB"};
    // Already divided once, so that unit 0 is kB.
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // 999.95 kB would print as "1000.0 kB".
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        // 999,950 bytes start as 999.95 kB and become 0.99995 MB, printed as "1.0 MB"; 999,949
        // bytes stay at "999.9 kB". The test on `unit` stops at TB, so larger values just get more
        // digits there.
        value /= 1000.0;
        ++unit;
    }
    // The largest 64-bit count prints as "18446744.1 TB", 13 characters, so the buffer has room to
    // spare.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Each size picks its own unit, so a text may read "999.9 kB of 52.4 MB". Without a total only the
// received part is shown.
std::string progress_text(uint64_t received, std::optional<uint64_t> total) {
    if (!total)
        return decimal_size_text(received);
    return decimal_size_text(received) + " of " + decimal_size_text(*total);
}

} // namespace quorbel::updater
