// The GTK dialogs and the file manager hand-off on a real (virtual) display, answered as a user would:
// xdotool finds the window by its title and presses keys.
#include "Desktop.h"
#include "shell/gtk/GtkDialogs.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace quorbel;
using namespace quorbel::testing;
namespace fs = std::filesystem;

namespace {

using Pressed = std::optional<std::size_t>;
using Chosen = std::optional<std::vector<std::string>>;

// Toplevel windows are kept by GTK itself, so the tests that call this end the window with
// gtk_widget_destroy. The title differs from every dialog title used here, so a search by exact
// title can't return the parent instead of the dialog.
GtkWidget* make_parent_window() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "QuorBel");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_widget_show_all(window);
    return window;
}

// Reads a string property through g_object_get, which hands out a copy the caller must free; a
// null value comes back as an empty string. The property must be a string, since the varargs call
// can't check the pointer it is given.
std::string text_property(gpointer object, const char* name) {
    gchar* value = nullptr;
    g_object_get(object, name, &value, nullptr);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

bool bool_property(gpointer object, const char* name) {
    // Must be a gboolean, not a bool: g_object_get writes a whole int through the pointer and
    // would overrun a one-byte variable.
    gboolean value = FALSE;
    g_object_get(object, name, &value, nullptr);
    return value;
}

// What a user would do: wait for the window titled `title`, focus it and press `keys`. Runs beside the main
// loop; `inspect` runs on the main thread once the window is there.
std::thread answer_window(const std::string& title, const std::string& keys,
                          std::function<void()> inspect = {}) {
    // Captures by value because the thread outlives this call and its reference parameters. The
    // copied `inspect` still refers to the test's own locals, so a test has to join the thread
    // before they go out of scope.
    return std::thread([=] {
        // Waits for the window to appear, for 20 seconds at most, and keeps one id if several
        // match. The title is pasted unescaped into shell quotes and a regular expression, so it
        // must be plain words like "Disk Full".
        auto id = command_output("timeout 20 xdotool search --sync --name '^" + title + "$' | head -n 1");
        // No window means no key press. The 20 seconds end before the 30 second default of
        // run_main_loop_until, so the test then fails on its own time-out.
        if (id.empty())
            return;
        // GTK may be used from the main thread only, so the checks are passed over to it. This
        // waits for them to end, so they see the dialog before any key can close it.
        if (inspect)
            on_main_thread(inspect);
        // The key goes to whatever has the focus, so xdotool first waits until the focus has
        // really moved to the window.
        command_output("xdotool windowfocus --sync " + id + " key " + keys);
    });
}

} // namespace

TEST(GtkMessageDialog, ReturnPressesTheDefaultFirstButtonOfTheUpdatePrompt) {
    GtkWidget* parent = make_parent_window();
    // Two layers: the outer optional stays empty until the callback runs, the inner one is empty
    // when no button was pressed. has_value() therefore means "answered", also for a cancelled
    // dialog.
    std::optional<Pressed> answer;
    gtk::show_message_dialog(GTK_WINDOW(parent),
                             {"Update Available",
                              "Update 1.2.0 is available. Install now?",
                              MessageKind::Info,
                              {"Yes", "Later"},
                              "main"},
                             [&](Pressed pressed) { answer = pressed; });

    std::string screenshot;
    auto user = answer_window("Update Available", "Return", [&] {
        GtkWindow* dialog = find_window("Update Available");
        // A failed ASSERT leaves this lambda alone, not the test. The key press still follows, so
        // the dialog can still be answered and the main loop below can end.
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(parent));
        // Modal would grab every window, the parent's menus and shortcuts too.
        EXPECT_FALSE(gtk_window_get_modal(dialog));
        GtkMessageType type;
        g_object_get(dialog, "message-type", &type, nullptr);
        EXPECT_EQ(type, GTK_MESSAGE_INFO);
        EXPECT_EQ(text_property(dialog, "text"), "Update Available");
        EXPECT_EQ(text_property(dialog, "secondary-text"), "Update 1.2.0 is available. Install now?");
        // The buttons are looked up by response id, which must equal their index in the request: 0
        // for "Yes", 1 for "Later".
        GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
        GtkWidget* later = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
        ASSERT_TRUE(yes && later);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(yes)), "Yes");
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(later)), "Later");
        // "Yes" stands first, left of "Later".
        GtkAllocation yes_box, later_box;
        gtk_widget_get_allocation(yes, &yes_box);
        gtk_widget_get_allocation(later, &later_box);
        EXPECT_LT(yes_box.x, later_box.x);
        // Return activates the focused button, so the answer expected below depends on "Yes"
        // having the focus from the start.
        EXPECT_EQ(gtk_window_get_focus(dialog), yes);
        screenshot = save_screenshot("update-available-dialog");
    });
    ASSERT_TRUE(run_main_loop_until([&] { return answer.has_value(); })) << "the dialog was never answered";
    // The thread's lambda writes `screenshot` and reads `parent`, so it has to be finished before
    // either is used again here.
    user.join();

    // Pressed(0) holds the index 0 and is not an empty value; "Later" would give Pressed(1).
    EXPECT_EQ(*answer, Pressed(0));
    EXPECT_EQ(find_window("Update Available"), nullptr) << "the dialog stayed open";
    ASSERT_FALSE(screenshot.empty());
    std::printf("screenshot of the update prompt: %s\n", screenshot.c_str());
    gtk_widget_destroy(parent);
}

// Escape must not be taken for the "Cancel" button, which would answer index 1. GTK reports it
// with a negative response id, which is no button index, so the answer has to be an empty Pressed.
TEST(GtkMessageDialog, EscapeOnAFreeStandingDialogPressesNothing) {
    std::optional<Pressed> answer;
    gtk::show_message_dialog(nullptr,
                             {"Disk Full", "No space left.", MessageKind::Error, {"OK", "Cancel"}, {}},
                             [&](Pressed pressed) { answer = pressed; });
    auto user = answer_window("Disk Full", "Escape", [&] {
        GtkWindow* dialog = find_window("Disk Full");
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(gtk_window_get_transient_for(dialog), nullptr);
        GtkMessageType type;
        g_object_get(dialog, "message-type", &type, nullptr);
        EXPECT_EQ(type, GTK_MESSAGE_ERROR);
    });
    ASSERT_TRUE(run_main_loop_until([&] { return answer.has_value(); }));
    user.join();
    // The outer optional is known to be filled at this point, so this compares the inner one:
    // answered, but with no button.
    EXPECT_EQ(*answer, std::nullopt);
}

TEST(GtkMessageDialog, TextsAreShownLiterallyAndEachButtonAnswersItsIndex) {
    GtkWidget* parent = make_parent_window();
    std::optional<Pressed> answer;
    gtk::show_message_dialog(
        GTK_WINDOW(parent),
        {"%s 100% <b>", "<i>not markup</i> %d", MessageKind::Warning, {"Save_as", "<b>No</b>"}, "main"},
        [&](Pressed pressed) { answer = pressed; });
    // Searched without running the main loop first, so show_message_dialog has to have the window
    // on screen by the time it returns.
    GtkWindow* dialog = find_window("%s 100% <b>");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(text_property(dialog, "text"), "%s 100% <b>");
    EXPECT_EQ(text_property(dialog, "secondary-text"), "<i>not markup</i> %d");
    // The text properties give back the same string whether or not it is parsed as markup, so the
    // flags are checked as well. With markup on, "<i>" would vanish from the screen while the text
    // checks still passed.
    EXPECT_FALSE(bool_property(dialog, "use-markup"));
    EXPECT_FALSE(bool_property(dialog, "secondary-use-markup"));
    GtkMessageType type;
    g_object_get(dialog, "message-type", &type, nullptr);
    EXPECT_EQ(type, GTK_MESSAGE_WARNING);
    GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(first)), "Save_as");
    // With underlines on, "Save_as" would be drawn as "Saveas" with a mnemonic on the "a", though
    // the label property would read the same.
    EXPECT_FALSE(gtk_button_get_use_underline(GTK_BUTTON(first)));

    // Emits the click directly, with no helper thread or key press. It takes the second button, so
    // an answer that is always 0 would be caught.
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1)));
    ASSERT_TRUE(run_main_loop_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, Pressed(1));
    gtk_widget_destroy(parent);
}

TEST(GtkMessageDialog, ClosingTheParentWindowAnswersNothingOnce) {
    GtkWidget* parent = make_parent_window();
    // Counted apart from the value, because a second callback with the same empty answer would
    // leave `answer` looking right.
    int answers = 0;
    std::optional<Pressed> answer;
    gtk::show_message_dialog(GTK_WINDOW(parent), {"Leaving", "m", MessageKind::Info, {"OK"}, "main"},
                             [&](Pressed pressed) {
                                 ++answers;
                                 answer = pressed;
                             });
    ASSERT_NE(find_window("Leaving"), nullptr);
    gtk_widget_destroy(parent);
    // The condition never holds, so the loop runs for the full 200 ms and the result is of no
    // interest. That gives a late second answer time to arrive before the count is checked.
    run_main_loop_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(answers, 1);
    // The expected value is a filled outer optional around an empty Pressed. A bare std::nullopt
    // would mean that the callback never ran.
    EXPECT_EQ(answer, std::optional<Pressed>(Pressed()));
    EXPECT_EQ(find_window("Leaving"), nullptr);
}

TEST(GtkFileChooser, ReturnOpensTheDefaultFileAndEscapeCancels) {
    auto dir = make_temp_dir("quorbel-open");
    // The files have to exist, since an open panel can only select what is in the folder. The
    // second one shows that Return picks the default file and not everything there.
    std::ofstream(dir + "/notes.txt") << "n";
    std::ofstream(dir + "/other.md") << "o";
    // Each round has its own parent and dialog under the same title, so the first dialog must be
    // gone before the second is searched for.
    for (const char* keys : {"Return", "Escape"}) {
        SCOPED_TRACE(keys);
        GtkWidget* parent = make_parent_window();
        std::optional<Chosen> answer;
        FileChooser request;
        request.mode = FileChooserMode::Open;
        request.title = "Pick a file";
        request.default_path = dir + "/notes.txt";
        request.multiple = true;
        request.filters = {{"Text", {"txt"}}, {"Everything", {"*"}}};
        gtk::show_file_chooser_dialog(GTK_WINDOW(parent), request, [&](Chosen chosen) { answer = chosen; });
        auto user = answer_window("Pick a file", keys, [&] {
            GtkWindow* dialog = find_window("Pick a file");
            ASSERT_NE(dialog, nullptr);
            EXPECT_FALSE(gtk_window_get_modal(dialog));
            EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(parent));
            EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
            // The list is new and belongs to the caller, but the filters in it still belong to the
            // chooser. Hence g_slist_free and no unref of the items.
            GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
            std::vector<std::string> names;
            for (GSList* item = filters; item; item = item->next)
                names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(item->data)));
            g_slist_free(filters);
            EXPECT_EQ(names, (std::vector<std::string>{"Text", "Everything"}));
            if (std::string(keys) == "Return")
                save_screenshot("open-file-panel");
        });
        ASSERT_TRUE(run_main_loop_until([&] { return answer.has_value(); }));
        user.join();
        // Return gives a list of one path even though several may be selected. Escape gives an
        // empty Chosen, which is not the same as a chosen but empty list.
        if (std::string(keys) == "Return")
            EXPECT_EQ(*answer, Chosen(std::vector<std::string>{dir + "/notes.txt"}));
        else
            EXPECT_EQ(*answer, Chosen());
        gtk_widget_destroy(parent);
    }
    fs::remove_all(dir);
}

TEST(GtkFileChooser, SavePanelProposesTheDefaultNameInItsFolder) {
    auto dir = make_temp_dir("quorbel-save");
    std::optional<Chosen> answer;
    FileChooser request;
    request.mode = FileChooserMode::Save;
    request.title = "Save the report";
    // The folder exists but report.txt is never created, so there is no file to overwrite and a
    // single Return is enough to finish the panel.
    request.default_path = dir + "/report.txt";
    gtk::show_file_chooser_dialog(nullptr, request, [&](Chosen chosen) { answer = chosen; });
    auto user = answer_window("Save the report", "Return");
    ASSERT_TRUE(run_main_loop_until([&] { return answer.has_value(); }));
    user.join();
    EXPECT_EQ(*answer, Chosen(std::vector<std::string>{dir + "/report.txt"}));
    fs::remove_all(dir);
}

namespace {

// A file manager on the private session bus that records what it was asked to show.
struct FakeFileManager {
    // Filled by the D-Bus handler on the main thread. The test reads it after the reveal has
    // returned and the main loop has stopped.
    std::vector<std::string> uris;
    std::string startup_id;
    GDBusConnection* connection = nullptr;

    // Connects, exports the object, then asks for the name, so that whoever sees the name on the
    // bus also finds the object behind it. The handler keeps `this`, so the struct must stay where
    // it is once started.
    bool start() {
        static const char* const xml = R"(<node><interface name="org.freedesktop.FileManager1">
              <method name="ShowItems"><arg type="as" name="URIs" direction="in"/>
                <arg type="s" name="StartupId" direction="in"/></method></interface></node>)";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        // A connection of its own, not the shared one from g_bus_get_sync, so that the destructor
        // can close it without cutting off other users in this process.
        connection = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!connection)
            return false;
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FakeFileManager*>(data);
                const gchar** uris = nullptr;
                const gchar* startup = nullptr;
                // "^a&s" allocates the array alone and borrows the strings from `parameters`, as
                // "&s" does for the startup id. So the strings are copied first and g_free
                // releases just the array.
                g_variant_get(parameters, "(^a&s&s)", &uris, &startup);
                for (auto** uri = uris; uri && *uri; ++uri)
                    self->uris.emplace_back(*uri);
                self->startup_id = startup;
                g_free(uris);
                // ShowItems has no out arguments, so the reply is empty. It still has to be sent,
                // or a caller waiting for it would hang until its time-out.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        guint id = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                     info->interfaces[0], &vtable, this, nullptr, nullptr);
        // The registration holds its own reference to the interface description, so the parsed
        // node can go.
        g_dbus_node_info_unref(info);
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        return id != 0 && reply;
    }

    ~FakeFileManager() {
        if (connection) {
            // Closing the connection makes the bus release the name. The test without a file
            // manager relies on nobody owning it.
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
    }
};

// Reveals on a worker thread, as the opener does, while the main loop serves the fake file manager.
Result<> reveal_from_worker(const std::string& path) {
    std::atomic<bool> finished = false;
    Result<> result;
    std::thread worker([&] {
        result = gtk::reveal_in_file_manager(path);
        finished = true;
    });
    // The fake was registered from the main thread, so its handler runs in this main loop. Calling
    // the reveal directly here would block the very loop that has to answer it.
    run_main_loop_until([&] { return finished.load(); });
    worker.join();
    return result;
}

} // namespace

TEST(FileManager, RevealAsksTheFileManagerToShowTheItemsFileUri) {
    FakeFileManager manager;
    ASSERT_TRUE(manager.start());
    auto dir = make_temp_dir("quorbel-reveal");
    fs::create_directories(dir + "/a b");
    // The two escaped bytes are "ü" in UTF-8. Together with the space in the folder and the "#"
    // they make a path that can't be put into a URI unchanged.
    std::ofstream(dir + "/a b/\xc3\xbc#1.txt") << "x";
    auto revealed = reveal_from_worker(dir + "/a b/\xc3\xbc#1.txt");
    ASSERT_TRUE(revealed) << revealed.error();
    // Space becomes %20, the two bytes of "ü" become %C3%BC and "#" becomes %23, since a bare "#"
    // would start a fragment. The slashes stay.
    EXPECT_EQ(manager.uris, std::vector<std::string>{"file://" + dir + "/a%20b/%C3%BC%231.txt"});
    EXPECT_EQ(manager.startup_id, "");
    fs::remove_all(dir);
}

TEST(FileManager, WithoutAFileManagerTheFolderIsOpened) {
    // No one owns the name on this bus, and nothing can be activated.
    auto dir = make_temp_dir("quorbel-reveal-folder");
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/docs");
    std::ofstream(dir + "/docs/item.txt") << "x";
    std::ofstream(dir + "/bin/xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << dir << "/args.tmp\"\nmv \"" << dir << "/args.tmp\" \""
        << dir << "/args\"\n";
    fs::permissions(dir + "/bin/xdg-open", fs::perms::owner_all);
    std::string old_path = std::getenv("PATH");
    setenv("PATH", (dir + "/bin:" + old_path).c_str(), 1);
    auto revealed = reveal_from_worker(dir + "/docs/item.txt");
    // Put back before the checks, so that a failed ASSERT can't leave the changed PATH to later
    // tests.
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(revealed) << revealed.error();
    // The reveal may return before the started script has finished, so the test waits for the
    // renamed file.
    ASSERT_TRUE(run_main_loop_until([&] { return fs::exists(dir + "/args"); }, std::chrono::seconds(20)));
    std::ifstream args(dir + "/args");
    std::string line;
    std::getline(args, line);
    // The first argument is the folder "docs", not item.txt: opening the file itself would start
    // the program for its type.
    EXPECT_EQ(line, dir + "/docs");
    fs::remove_all(dir);
}
