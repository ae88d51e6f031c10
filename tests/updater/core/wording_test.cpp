// The words of the update question.
#include "updater/core/Leftovers.h"
#include "updater/core/Wording.h"

#include <gtest/gtest.h>

using namespace quorbel::updater;

// Each row pairs a set of facts with the exact title, message and ask flag expected, so a change
// of one word fails here. The conditions are combined because they affect each other: a blocked
// install outranks criticality, metering and an earlier failure, while an earlier failure changes
// the closing question to "Try it again?".
TEST(UpdateQuestion, SaysWhatMattersToTheUser) {
    struct Row {
        std::string what;
        UpdateFacts facts;
        UpdateQuestion question;
    };
    // Leaves app_name unset, so the rows built from this alone show that their wording does not
    // need it.
    auto facts = [](bool critical, std::optional<uint64_t> size, bool metered,
                    std::optional<std::string> cannot_install = std::nullopt) {
        UpdateFacts facts;
        facts.version = "0.2.0";
        facts.critical = critical;
        facts.download_size = size;
        facts.metered = metered;
        facts.cannot_install = std::move(cannot_install);
        return facts;
    };
    // Sets app_name as well, because the question about a release that failed and is not critical
    // opens with it. An empty reason still counts as a failure; the critical wording then drops
    // its parentheses.
    auto failed = [](UpdateFacts facts, std::string reason) {
        facts.app_name = "QuorBel";
        facts.failed_before = std::move(reason);
        return facts;
    };
    const std::string cannot = "QuorBel cannot replace itself: /opt may not be written.";
    // Sizes read in decimal megabytes: 54'700'000 bytes is "54.7 MB", not the 52.2 that units of
    // 1024 would give. The free limit is inclusive, so a download of exactly metered_free_bytes
    // adds no sentence, while an unknown size on a metered connection does.
    const Row rows[] = {
        {"an update",
         facts(false, std::nullopt, false),
         {"Update Available", "Update 0.2.0 is available. Install now?", true}},
        {"a critical one",
         facts(true, std::nullopt, false),
         {"Important Update", "Update 0.2.0 is an important update. Install now?", true}},
        {"metered, large",
         facts(false, 54'700'000, true),
         {"Update Available",
          "Update 0.2.0 is available. It is a 54.7 MB download, and your connection is metered. Install now?",
          true}},
        {"metered, critical, size unknown",
         facts(true, std::nullopt, true),
         {"Important Update",
          "Update 0.2.0 is an important update. Its size is unknown, and your connection is metered. Install "
          "now?",
          true}},
        {"metered, within the free bytes",
         facts(false, metered_free_bytes, true),
         {"Update Available", "Update 0.2.0 is available. Install now?", true}},
        {"not metered, size unknown",
         facts(false, std::nullopt, false),
         {"Update Available", "Update 0.2.0 is available. Install now?", true}},
        {"cannot be installed",
         facts(true, 54'700'000, true, cannot),
         {"Update Available", "Update 0.2.0 is available. " + cannot, false}},
        {"failed its trial here",
         failed(facts(false, std::nullopt, false), "exit status 3"),
         {"Update Available", "QuorBel 0.2.0 could not start on this computer before. Try it again?", true}},
        {"failed its trial here, metered",
         failed(facts(false, 54'700'000, true), "exit status 3"),
         {"Update Available",
          "QuorBel 0.2.0 could not start on this computer before. It is a 54.7 MB download, and your "
          "connection is metered. Try it again?",
          true}},
        {"critical, failed its trial here",
         failed(facts(true, std::nullopt, false), "no window within 60 seconds"),
         {"Important Update",
          "Update 0.2.0 is an important update, but it could not start on this computer before (no window "
          "within 60 seconds). Try it again?",
          true}},
        {"critical, failed for a reason unknown",
         failed(facts(true, std::nullopt, false), ""),
         {"Important Update",
          "Update 0.2.0 is an important update, but it could not start on this computer before. Try it "
          "again?",
          true}},
        {"failed its trial here, cannot be installed",
         failed(facts(false, std::nullopt, false, cannot), "exit status 3"),
         {"Update Available", "Update 0.2.0 is available. " + cannot, false}},
    };
    // EXPECT keeps the loop going after a wrong row, and row.what names the row that failed.
    for (const auto& row : rows) {
        auto question = update_question(row.facts);
        EXPECT_EQ(question.title, row.question.title) << row.what;
        EXPECT_EQ(question.message, row.question.message) << row.what;
        EXPECT_EQ(question.ask, row.question.ask) << row.what;
    }
}

// The publisher's reason is quoted as its own sentence inside the question, whatever it ends with.
TEST(WithdrawnQuestion, QuotesThePublishersReason) {
    // Trailing spaces, newlines and full stops are cut before one full stop is added, so "It loses
    // drafts. " does not end in two. " .\n" is cut down to nothing and reads like an empty reason,
    // without the colon.
    const std::pair<const char*, const char*> rows[] = {
        {"it loses drafts",
         "QuorBel 0.2.0 was withdrawn by its publisher: it loses drafts. Go back to 0.1.10?"},
        {"It loses drafts. ",
         "QuorBel 0.2.0 was withdrawn by its publisher: It loses drafts. Go back to 0.1.10?"},
        {"", "QuorBel 0.2.0 was withdrawn by its publisher. Go back to 0.1.10?"},
        {" .\n", "QuorBel 0.2.0 was withdrawn by its publisher. Go back to 0.1.10?"},
    };
    for (const auto& [reason, message] : rows) {
        SCOPED_TRACE(reason);
        auto question = withdrawn_question("QuorBel", "0.2.0", "0.1.10", reason);
        EXPECT_EQ(question.message, message);
        // The vectors compare by position, so the order of the buttons is checked too.
        EXPECT_EQ(question.buttons, (std::vector<std::string>{"Yes", "No"}));
    }
}

// The command a person copies from the dialog removes exactly the folder, whatever its name holds; the
// program runs the same removal without a shell.
TEST(LeftoverMessage, TheCommandQuotesTheFolderForTheShell) {
    // Inside single quotes the shell takes everything literally except the quote itself, so $(x)
    // is not run and a newline stays part of the name. The quote in o'neil becomes '\'': close the
    // string, add an escaped quote, open it again.
    const std::pair<const char*, const char*> rows[] = {
        {"/home/ann/orvix_updated_appAbC123", "sudo rm -rf -- '/home/ann/orvix_updated_appAbC123'"},
        {"/home/o'neil/a b/$(x)", "sudo rm -rf -- '/home/o'\\''neil/a b/$(x)'"},
        {"/tmp/-rf\n/x", "sudo rm -rf -- '/tmp/-rf\n/x'"},
    };
    for (const auto& [folder, command] : rows) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(removal_command(folder), command);
        // Without a shell the folder is one argument exactly as it is named; quoting it here would
        // make rm look for a name with quotes in it.
        EXPECT_EQ(removal_argv(folder),
                  (std::vector<std::string>{"/bin/rm", "-rf", "--one-file-system", "--", folder}));
        auto dialog = leftover_message("QuorBel", folder, "Permission denied", command, false);
        // The command has to appear unbroken in the message, even where the folder's name holds a
        // newline, or a copied command would name another folder.
        EXPECT_NE(dialog.message.find(command), std::string::npos);
    }
}
