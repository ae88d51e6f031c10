// Message dialogs, file choosers and the file manager for the GTK backend.
#include "shell/gtk/GtkDialogs.h"
#include "shell/gtk/Guard.h"

#include "platform/posix/Posix.h"
#include "shell/gtk/GObjectPtr.h"

#include <filesystem>
#include <memory>

namespace quorbel::gtk {

namespace {

using GVariantPtr = GLibPtr<GVariant, g_variant_unref>;

std::string from_gerror(GError* raw) {
    GErrorPtr error(raw);
    return error ? std::string(error->message) : std::string("unknown error");
}

// What a dialog keeps until it is answered. The answer is given exactly once: by a button, by any other way
// the dialog ends, or by its destruction (e.g. with its parent window).
template <typename Answer> struct PendingDialog {
    std::function<void(Answer)> done;
    bool answered = false;

    void finish(Answer answer) {
        if (answered)
            return;
        answered = true;
        auto callback = std::move(done);
        // No exception may cross back into GTK.
        try {
            callback(std::move(answer));
        } catch (...) {
        }
    }
};

template <typename Answer> void on_dialog_destroyed(GtkWidget*, gpointer data) {
    static_cast<PendingDialog<Answer>*>(data)->finish(Answer{});
}

// The state lives as long as the widget; the destroy handler answers a dialog that ended unanswered.
template <typename Answer>
PendingDialog<Answer>* attach_pending(GtkWidget* dialog, std::function<void(Answer)> done) {
    auto* pending = new PendingDialog<Answer>{std::move(done)};
    g_object_set_data_full(G_OBJECT(dialog), "quorbel-pending", pending,
                           [](gpointer data) { delete static_cast<PendingDialog<Answer>*>(data); });
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_dialog_destroyed<Answer>), pending);
    return pending;
}

GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
    case MessageKind::Warning:
        return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
        return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
        break;
    }
    return GTK_MESSAGE_INFO;
}

using MessageAnswer = std::optional<std::size_t>;
using ChooserAnswer = std::optional<std::vector<std::string>>;

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog<MessageAnswer>*>(data);
    // Buttons answer with their index; closing, Escape and the like answer with a negative GTK response.
    MessageAnswer pressed;
    if (response >= 0)
        pressed = static_cast<std::size_t>(response);
    pending->finish(pressed);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingDialog<ChooserAnswer>*>(data);
    ChooserAnswer chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        guarded("reading the chosen files", [&] {
            std::vector<std::string> paths;
            for (GSList* item = names; item; item = item->next)
                paths.emplace_back(static_cast<const char*>(item->data));
            chosen = std::move(paths);
        });
        g_slist_free_full(names, g_free);
    }
    pending->finish(std::move(chosen));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// "png" also matches "PNG": GTK 3's patterns are case-sensitive, the user's files are not that tidy.
std::string extension_pattern(const std::string& extension) {
    if (extension == "*")
        return "*";
    std::string pattern = "*.";
    for (char c : extension) {
        if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void apply_default_path(GtkFileChooser* chooser, FileChooserMode mode, const std::string& default_path) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path path = fs::absolute(default_path, error);
    if (error)
        return;
    if (fs::is_directory(path, error)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    if (mode == FileChooserMode::Open) {
        if (fs::exists(path, error))
            gtk_file_chooser_set_filename(chooser, path.c_str());
        else if (fs::is_directory(path.parent_path(), error))
            gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        return;
    }
    // Saving: the folder when it exists, and the name proposed whether or not the file exists yet.
    if (fs::is_directory(path.parent_path(), error))
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    if (path.has_filename())
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
}

} // namespace

void show_message_dialog(GtkWindow* parent, MessageDialog request,
                         std::function<void(std::optional<std::size_t>)> done) {
    // Not modal: a modal dialog grabs every window's input, menus and shortcuts included. The caller keeps
    // the parent's page from input instead.
    auto flags = GtkDialogFlags(parent ? GTK_DIALOG_DESTROY_WITH_PARENT : 0);
    // The texts are shown as they are: no format directives, no markup, no mnemonics.
    GtkWidget* dialog = gtk_message_dialog_new(parent, flags, message_type(request.kind), GTK_BUTTONS_NONE,
                                               "%s", request.title.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.message.c_str());
    if (!parent)
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

    GtkWidget* first = nullptr;
    for (std::size_t i = 0; i < request.buttons.size(); ++i) {
        GtkWidget* button = gtk_button_new_with_label(request.buttons[i].c_str());
        gtk_widget_set_can_default(button, TRUE);
        gtk_widget_show(button);
        gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
        if (i == 0)
            first = button;
    }
    if (first) {
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
        gtk_widget_grab_focus(first);
    }

    auto* pending = attach_pending<MessageAnswer>(dialog, std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
    gtk_window_present(GTK_WINDOW(dialog));
}

void show_file_chooser_dialog(GtkWindow* parent, FileChooser request,
                              std::function<void(std::optional<std::vector<std::string>>)> done) {
    bool saving = request.mode == FileChooserMode::Save;
    GtkFileChooserAction action = saving              ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = request.title;
    if (title.empty())
        title = saving ? "Save File" : request.directory ? "Open Folder" : "Open File";
    const char* accept = saving ? "_Save" : request.directory ? "_Select" : "_Open";
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (parent)
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (saving)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    else
        gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    for (const auto& [name, extensions] : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.c_str());
        for (const auto& extension : extensions)
            gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter); // takes the floating reference
    }
    if (request.default_path && !request.default_path->empty())
        apply_default_path(chooser, request.mode, *request.default_path);

    auto* pending = attach_pending<ChooserAnswer>(dialog, std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
    gtk_window_present(GTK_WINDOW(dialog));
}

Result<> reveal_in_file_manager(const std::string& canonical_path) {
    GError* raw_error = nullptr;
    GCharPtr uri(g_filename_to_uri(canonical_path.c_str(), nullptr, &raw_error));
    if (!uri)
        return failure(from_gerror(raw_error));

    // Not fatal: without a session bus or a file manager that speaks FileManager1 we open the folder instead.
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    if (bus) {
        // A vanished session bus must not end the application, which GLib's default for this connection would
        // do.
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
        const gchar* uris[] = {uri.get(), nullptr};
        GVariantPtr reply(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error));
        if (reply)
            return {};
    }
    GErrorPtr ignored(raw_error);
    return posix::spawn_detached({"xdg-open", std::filesystem::path(canonical_path).parent_path().string()});
}

} // namespace quorbel::gtk
