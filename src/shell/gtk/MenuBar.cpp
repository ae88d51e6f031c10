// The default menu bar of every window and what its items do.
#include "shell/gtk/GtkBackend.h"
#include "shell/gtk/Guard.h"

namespace quorbel::gtk {

// Turns the specs into widgets that all report to on_menu_action. The bar comes back with a
// floating reference and nothing shown, so the caller has to place it in a container and show it.
// Each call also replaces m_menu.
GtkWidget* GtkBackend::build_menu_bar(GtkAccelGroup* accelerators) {
    // The services are initialised by now, and an item such as "Go back to 0.1.10…" holds for this moment.
    m_menu = core_menu_bar();
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : m_menu) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* menu = gtk_menu_new();
        // The same group takes the accelerators below; they fire only in a window that this group
        // has been added to.
        gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
        if (!submenu.id.empty())
            gtk_widget_set_name(menu, submenu.id.c_str());
        for (const auto& item : submenu.items) {
            // Separators get neither a tag nor a handler, so they never reach on_menu_action.
            if (item.action == MenuAction::Separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* entry = gtk_menu_item_new_with_mnemonic(mnemonic_label(item.text).c_str());
            if (!item.accelerator.empty()) {
                guint key = 0;
                GdkModifierType modifiers{};
                gtk_accelerator_parse(item.accelerator.c_str(), &key, &modifiers);
                // Tied to "activate", so a shortcut runs the same handler as a click.
                gtk_widget_add_accelerator(entry, "activate", accelerators, key, modifiers,
                                           GTK_ACCEL_VISIBLE);
            }
            // Stored one higher because a null pointer as data would remove the key: an action of
            // value 0 is kept as 1, and the handler subtracts 1 to get 0 back.
            g_object_set_data(G_OBJECT(entry), "quorbel-action",
                              GINT_TO_POINTER(static_cast<int>(item.action) + 1));
            // The handler keeps a bare pointer to the backend, which must therefore outlive the
            // entries.
            g_signal_connect(
                entry, "activate", as_callback(+[](GtkMenuItem* entry, gpointer self) {
                    auto action = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(entry), "quorbel-action")) - 1;
                    guarded("a menu item", [&] {
                        static_cast<GtkBackend*>(self)->on_menu_action(static_cast<MenuAction>(action));
                    });
                }),
                this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

// The order of the checks matters: Quit and Hide need no focused window, the two core commands
// pass its label if there is one, and everything after the null check may dereference it.
void GtkBackend::on_menu_action(MenuAction action) {
    if (action == MenuAction::Quit) {
        // Quitting ends the loop at once; it is not an exit request and cannot be vetoed.
        quit(0);
        return;
    }
    if (action == MenuAction::Hide) {
        for (auto& [_, window] : m_windows)
            gtk_window_iconify(window->toplevel());
        return;
    }
    Window* focused = focused_window();
    if (action == MenuAction::CheckForUpdates) {
        // An empty std::function would throw when called, so without a core handler the item does
        // nothing.
        if (m_core_menu.choose)
            m_core_menu.choose(MenuCommand::CheckForUpdates,
                               focused ? std::optional(focused->label()) : std::nullopt);
        return;
    }
    if (action == MenuAction::GoBack) {
        if (m_core_menu.choose)
            m_core_menu.choose(MenuCommand::GoBack, focused ? std::optional(focused->label()) : std::nullopt);
        return;
    }
    if (!focused)
        return;
    GtkWindow* toplevel = focused->toplevel();
    auto edit = [&](const char* command) {
        webkit_web_view_execute_editing_command(focused->webview(), command);
    };
    switch (action) {
    case MenuAction::About:
        // Without an icon the logo is null, and GTK falls back to the default window icon.
        gtk_show_about_dialog(toplevel, "program-name", m_about.name.c_str(), "version",
                              m_about.version.c_str(), "title", ("About " + m_about.name).c_str(), "logo",
                              m_icon.get(), nullptr);
        break;
    case MenuAction::CloseWindow:
        // Takes the same route as the title bar's close button: a delete event, which a handler
        // may refuse.
        gtk_window_close(toplevel);
        break;
    case MenuAction::Undo:
        edit(WEBKIT_EDITING_COMMAND_UNDO);
        break;
    case MenuAction::Redo:
        edit(WEBKIT_EDITING_COMMAND_REDO);
        break;
    case MenuAction::Cut:
        edit(WEBKIT_EDITING_COMMAND_CUT);
        break;
    case MenuAction::Copy:
        edit(WEBKIT_EDITING_COMMAND_COPY);
        break;
    case MenuAction::Paste:
        edit(WEBKIT_EDITING_COMMAND_PASTE);
        break;
    case MenuAction::SelectAll:
        edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
    case MenuAction::ToggleFullScreen: {
        // GTK 3 has no full-screen query on GtkWindow, so the state comes from the GDK window,
        // which is null until the toplevel is realized.
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(toplevel));
        if (window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(toplevel);
        else
            gtk_window_fullscreen(toplevel);
        break;
    }
    case MenuAction::Minimize:
        gtk_window_iconify(toplevel);
        break;
    case MenuAction::Zoom:
        if (gtk_window_is_maximized(toplevel))
            gtk_window_unmaximize(toplevel);
        else
            gtk_window_maximize(toplevel);
        break;
    // Actions dealt with before the switch have already returned; other values are ignored.
    default:
        break;
    }
}

} // namespace quorbel::gtk
