// The dialog service through the bridge, with the recording platform standing in for the window system.
#include "ServicesHarness.h"

#include <gtest/gtest.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;

namespace {

// The tests build a new one for each table row, so the platform's lists of shown dialogs and
// panels start out empty.
struct DialogHarness : ServiceHarness {
    DialogHarness() : ServiceHarness(make_dialog_plugin()) {}
};

// Lets a failed comparison print a word instead of a bare enum value. The switch has no default
// label, so a compiler that checks for unhandled values can point out a kind added later.
std::string kind_name(MessageKind kind) {
    switch (kind) {
    case MessageKind::Info:
        return "info";
    case MessageKind::Warning:
        return "warning";
    case MessageKind::Error:
        return "error";
    }
    return "?";
}

} // namespace

TEST(DialogService, ShowsTheButtonsOfEachCommandAndRepliesByTheReplyRule) {
    // `buttons` is the row of labels in the order shown, and `pressed` is an index into it.
    struct Case {
        std::string command;
        json args;
        std::vector<std::string> buttons;
        std::optional<std::size_t> pressed; // nothing: the dialog ended without a button
        bool reply;
    };
    const json update_prompt = {{"message", "Update 1.2.0 is available. Install now?"},
                                {"title", "Update Available"},
                                {"okButtonLabel", "Yes"},
                                {"cancelButtonLabel", "Later"}};
    // The reply is true when the pressed button carries the confirming label. For {"Yes",
    // "Later"}, 0 picks "Yes" and gives true, 1 picks "Later" and gives false; a dialog that ended
    // without a button gives false, even for `message` with its single button. A null label counts
    // as absent, so that row shows the plain set with "OK".
    const std::vector<Case> cases = {
        {"confirm", {{"message", "Proceed?"}}, {"OK", "Cancel"}, 0, true},
        {"confirm", {{"message", "Proceed?"}}, {"OK", "Cancel"}, 1, false},
        {"confirm", {{"message", "Proceed?"}}, {"OK", "Cancel"}, std::nullopt, false},
        {"confirm", update_prompt, {"Yes", "Later"}, 0, true},
        {"confirm", update_prompt, {"Yes", "Later"}, 1, false},
        {"confirm", update_prompt, {"Yes", "Later"}, std::nullopt, false},
        // The labelled fallback is "Ok", unlike the "OK" of the plain set.
        {"confirm", {{"message", "m"}, {"cancelButtonLabel", "Stop"}}, {"Ok", "Stop"}, 0, true},
        {"confirm", {{"message", "m"}, {"okButtonLabel", "Go"}}, {"Go", "Cancel"}, 1, false},
        {"confirm", {{"message", "m"}, {"okButtonLabel", nullptr}}, {"OK", "Cancel"}, 0, true},
        // A labelled set answers with the label: two equal labels both confirm.
        {"confirm",
         {{"message", "m"}, {"okButtonLabel", "Same"}, {"cancelButtonLabel", "Same"}},
         {"Same", "Same"},
         1,
         true},
        {"ask", {{"message", "m"}}, {"Yes", "No"}, 0, true},
        {"ask", {{"message", "m"}}, {"Yes", "No"}, 1, false},
        {"ask", {{"message", "m"}}, {"Yes", "No"}, std::nullopt, false},
        {"ask", {{"message", "m"}, {"noButtonLabel", "Never"}}, {"Yes", "Never"}, 0, true},
        {"ask", {{"message", "m"}, {"noButtonLabel", "Never"}}, {"Yes", "Never"}, 1, false},
        {"ask", {{"message", "m"}, {"yesButtonLabel", "Sure"}}, {"Sure", "No"}, 0, true},
        {"message", {{"message", "m"}}, {"OK"}, 0, true},
        {"message", {{"message", "m"}}, {"OK"}, std::nullopt, false},
        {"message", {{"message", "m"}, {"okButtonLabel", "Got it"}}, {"Got it"}, 0, true},
        {"message", {{"message", "m"}, {"okButtonLabel", "Got it"}}, {"Got it"}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump() + " pressed " +
                     (c.pressed ? std::to_string(*c.pressed) : std::string("none")));
        DialogHarness h;
        // Set before the call, because the recording platform gives this answer when the dialog is
        // shown.
        h.platform.message_answer = c.pressed;
        auto reply = h.call("plugin:dialog|" + c.command, c.args);
        // Also guards the parsing below; if the call was refused, its text is printed.
        ASSERT_TRUE(reply && reply->ok) << rejection(reply);
        EXPECT_EQ(json::parse(reply->body), json(c.reply));
        ASSERT_EQ(h.platform.messages.size(), 1u);
        const auto& shown = h.platform.messages.front();
        EXPECT_EQ(shown.buttons, c.buttons);
        // Reading a key of a constant JSON object with [] requires the key to exist, so each row
        // in the table has to carry a `message`.
        EXPECT_EQ(shown.message, c.args["message"]);
        // Only the update prompt brings a title; the other rows expect the configured application
        // name.
        EXPECT_EQ(shown.title, c.args.value("title", h.context.config.app_name));
        // The dialog is attached to the window that the request came from, here the harness's main
        // one.
        EXPECT_EQ(shown.parent_window, "main");
    }
}

TEST(DialogService, DefaultTitleIsTheProductName) {
    DialogHarness h;
    ASSERT_TRUE(h.call("plugin:dialog|confirm", json{{"message", "Proceed?"}}));
    ASSERT_EQ(h.platform.messages.size(), 1u);
    // Written out instead of read from the configuration, so this pins the name itself, where the
    // table above only checks that the two agree.
    EXPECT_EQ(h.platform.messages[0].title, "QuorBel");
}

TEST(DialogService, KindIsChosenCaseInsensitivelyAndFallsBackToInfo) {
    // The null row means that the key is left out, since an absent kind also has to give Info.
    // Letter case is ignored but spaces are not trimmed: " error" is as unknown as "fatal" and
    // falls back to Info instead of being refused.
    const std::vector<std::pair<json, MessageKind>> cases = {
        {nullptr, MessageKind::Info},      {"info", MessageKind::Info},   {"warning", MessageKind::Warning},
        {"WARNING", MessageKind::Warning}, {"Error", MessageKind::Error}, {"fatal", MessageKind::Info},
        {"", MessageKind::Info},           {" error", MessageKind::Info},
    };
    for (const auto& [kind, expected] : cases) {
        SCOPED_TRACE(kind.dump());
        DialogHarness h;
        json args = {{"message", "m"}};
        // Adds the key only for real values, so the first row sends just the message.
        if (!kind.is_null())
            args["kind"] = kind;
        auto reply = h.call("plugin:dialog|message", args);
        ASSERT_TRUE(reply && reply->ok) << rejection(reply);
        ASSERT_EQ(h.platform.messages.size(), 1u);
        EXPECT_EQ(kind_name(h.platform.messages[0].kind), kind_name(expected));
    }
}

TEST(DialogService, RejectsBadArgumentsBeforeShowingAnything) {
    struct Case {
        std::string command;
        // Holds either JSON or raw bytes, so one table covers both sorts of payload.
        Body body;
        std::string error;
    };
    // The texts name the command without its "plugin:dialog|" prefix. A title may be left out, so
    // the first row gets as far as `message`; a bytes payload, however, already fails at `title`,
    // because it has no keys at all. Errors inside `options` also name the inner field, as in "at
    // `multiple`".
    const std::vector<Case> cases = {
        {"message", json::object(),
         "invalid args `message` for command `message`: command message missing required key message"},
        {"confirm", json{{"title", "t"}},
         "invalid args `message` for command `confirm`: command confirm missing required key message"},
        {"confirm", json{{"message", nullptr}},
         "invalid args `message` for command `confirm`: invalid type: unit value, expected a string"},
        {"confirm", json{{"message", "m"}, {"kind", 2}},
         "invalid args `kind` for command `confirm`: invalid type: integer `2`, expected a string"},
        // Arguments are read title, message, kind, labels: the first failure is the one reported.
        {"ask", json{{"title", 5}, {"kind", 2}},
         "invalid args `title` for command `ask`: invalid type: integer `5`, expected a string"},
        {"ask", json{{"message", "m"}, {"kind", true}, {"yesButtonLabel", 1}},
         "invalid args `kind` for command `ask`: invalid type: boolean `true`, expected a string"},
        {"confirm", json{{"message", "m"}, {"cancelButtonLabel", json::array()}},
         "invalid args `cancelButtonLabel` for command `confirm`: invalid type: sequence, expected a string"},
        {"message", json{{"message", "m"}, {"okButtonLabel", 1.5}},
         "invalid args `okButtonLabel` for command `message`: invalid type: floating point `1.5`, expected a "
         "string"},
        {"message", Bytes{1, 2},
         "invalid args `title` for command `message`: command message expected a value for key title but the "
         "IPC "
         "call used a bytes payload"},
        {"open", json{{"options", {{"multiple", "yes"}}}},
         "invalid args `options` for command `open`: invalid type: string \"yes\", expected a boolean at "
         "`multiple`"},
        {"save", json{{"options", {{"filters", {{{"name", "Text"}, {"extensions", "txt"}}}}}}},
         "invalid args `options` for command `save`: invalid type: string \"txt\", expected a sequence at "
         "`extensions`"},
        {"open", json{{"options", 3}},
         "invalid args `options` for command `open`: invalid type: integer `3`, expected a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        DialogHarness h;
        auto reply = h.call("plugin:dialog|" + c.command, c.body);
        EXPECT_EQ(rejection(reply), c.error);
        // A refused call must leave nothing on the screen, so the arguments have to be read in
        // full before the platform is asked to show anything.
        EXPECT_TRUE(h.platform.messages.empty());
        EXPECT_TRUE(h.platform.choosers.empty());
    }
}

TEST(DialogService, FilePanelsAnswerThePathsOrNull) {
    struct Case {
        std::string command;
        json args;
        // An absent value is a cancelled panel; an empty list is a panel that was accepted with
        // nothing chosen.
        std::optional<std::vector<std::string>> chosen;
        json reply;
    };
    // The form of the reply follows the `multiple` option: without it a single path is answered as
    // a plain string, with it as an array. A cancelled panel gives null in both forms, while an
    // accepted but empty choice gives [], so a caller can tell the two apart. Choosing a directory
    // answers like choosing one file.
    const std::vector<Case> cases = {
        {"open", json::object(), std::vector<std::string>{"/home/ada/a.txt"}, "/home/ada/a.txt"},
        {"open", json::object(), std::nullopt, nullptr},
        {"open", {{"options", {{"multiple", true}}}}, std::vector<std::string>{"/a", "/b"}, {"/a", "/b"}},
        {"open", {{"options", {{"multiple", true}}}}, std::vector<std::string>{}, json::array()},
        {"open", {{"options", {{"multiple", true}}}}, std::nullopt, nullptr},
        {"open", {{"options", {{"directory", true}}}}, std::vector<std::string>{"/srv"}, "/srv"},
        {"save",
         {{"options", {{"defaultPath", "/tmp/x.txt"}}}},
         std::vector<std::string>{"/tmp/y.txt"},
         "/tmp/y.txt"},
        {"save", json::object(), std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        DialogHarness h;
        // The panel's answer has to be in place before the call, as the platform gives it when the
        // panel is shown.
        h.platform.chooser_answer = c.chosen;
        auto reply = h.call("plugin:dialog|" + c.command, c.args);
        ASSERT_TRUE(reply && reply->ok) << rejection(reply);
        EXPECT_EQ(json::parse(reply->body), c.reply);
    }
}

TEST(DialogService, FilePanelOptionsReachThePlatform) {
    DialogHarness h;
    // In these braces a list of pairs that start with a string becomes a JSON object and other
    // lists become arrays, so `filters` is an array of two objects. The `unknown` key must not
    // make the call fail.
    json options = {
        {"title", "Pick"},
        {"defaultPath", "/srv/data"},
        {"multiple", true},
        {"directory", false},
        {"filters",
         {{{"name", "Images"}, {"extensions", {"png", "jpg"}}}, {{"name", "All"}, {"extensions", {"*"}}}}},
        {"unknown", 1}};
    // Both calls go to the same platform, so its list holds the open panel at index 0 and the save
    // panel at index 1.
    ASSERT_TRUE(h.call("plugin:dialog|open", json{{"options", options}}));
    ASSERT_TRUE(h.call("plugin:dialog|save", json{{"options", {{"title", "Keep"}, {"multiple", true}}}}));
    // Has to hold before the two entries are read by index.
    ASSERT_EQ(h.platform.choosers.size(), 2u);
    const auto& open = h.platform.choosers[0];
    EXPECT_EQ(open.mode, FileChooserMode::Open);
    EXPECT_EQ(open.title, "Pick");
    EXPECT_EQ(open.default_path, "/srv/data");
    EXPECT_TRUE(open.multiple);
    EXPECT_FALSE(open.directory);
    using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;
    // Groups and the extensions in them keep the order in which they were sent.
    EXPECT_EQ(open.filters, (Filters{{"Images", {"png", "jpg"}}, {"All", {"*"}}}));
    EXPECT_EQ(open.parent_window, "main");
    const auto& save = h.platform.choosers[1];
    EXPECT_EQ(save.mode, FileChooserMode::Save);
    EXPECT_EQ(save.title, "Keep");
    EXPECT_FALSE(save.multiple); // a save panel names one file
}

TEST(DialogService, RequestsLeftUnansweredWhenTheLoopEndsReplyFalse) {
    DialogHarness h;
    // The platform now keeps the callback of each dialog in held_messages instead of answering it,
    // which stands for a dialog that is still open.
    h.platform.hold_messages = true;
    // The callback holds a share of its own: the harness is declared first and so is destroyed
    // after this variable, and the callback it may still keep must not point to a dead object.
    auto reply = std::make_shared<std::optional<Reply>>();
    h.bridge.receive(h.request("plugin:dialog|confirm", json{{"message", "m"}}),
                     [reply](Reply got) { *reply = std::move(got); });
    ASSERT_EQ(h.platform.held_messages.size(), 1u);
    EXPECT_FALSE(reply->has_value());
    // Called directly, as the shell would at its end. The reply is then waited for by running the
    // loop, and it is a regular answer of false, not a rejection.
    h.service->on_exit();
    ASSERT_TRUE(h.platform.run_until([&] { return reply->has_value(); }));
    ASSERT_TRUE((*reply)->ok) << rejection(*reply);
    EXPECT_EQ(json::parse((*reply)->body), false);
    // A late answer from the dialog that was still shown changes nothing.
    reply->reset();
    // Button 0 would confirm, so a second reply would carry true. The reset above makes any
    // further reply visible, whatever its value.
    h.platform.held_messages[0](0);
    EXPECT_FALSE(reply->has_value());
}

TEST(DialogService, OpenDialogsHoldNoWorker) {
    // More dialogs than the bridge has workers, all left open: the later ones still show.
    DialogHarness h;
    h.platform.hold_messages = true;
    constexpr std::size_t dialogs = 6;
    // Shared with the callbacks for the same reason as in the test before: they may be kept by the
    // harness longer than this variable lives.
    auto replies = std::make_shared<std::vector<Reply>>();
    for (std::size_t i = 0; i < dialogs; ++i)
        h.bridge.receive(h.request("plugin:dialog|message", json{{"message", "m" + std::to_string(i)}}),
                         [replies](Reply got) { replies->push_back(std::move(got)); });
    // Waits for the number of open dialogs to reach 6. If each open dialog kept a worker busy, the
    // later calls would find none free, and the count would stop short.
    ASSERT_TRUE(h.platform.run_until([&] {
        std::lock_guard lock(h.platform.m_mutex);
        return h.platform.held_messages.size() == dialogs;
    })) << "only "
        << h.platform.held_messages.size() << " dialogs were shown";
    // All six calls are still pending at this point, so showing a dialog does not by itself
    // produce a reply.
    EXPECT_TRUE(replies->empty());
    // Presses the only button of each dialog, "OK", which is why every reply below is true.
    for (auto& done : h.platform.held_messages)
        done(0);
    // Counts the replies without looking at their order, since nothing here fixes which of them
    // arrives first.
    ASSERT_TRUE(h.platform.run_until([&] { return replies->size() == dialogs; }));
    for (const auto& reply : *replies)
        EXPECT_EQ(json::parse(reply.body), true);
}
