// The default menu bar as data: which submenus and items, with their texts and shortcuts. No GTK here, so the
// layout can be checked without a display.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::gtk {

enum class MenuAction {
    About,
    CheckForUpdates, // the core's work (CoreMenu)
    GoBack,          // the core's work (CoreMenu)
    Hide,
    Quit,
    CloseWindow,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    ToggleFullScreen,
    Minimize,
    Zoom,
    Separator,
};

struct MenuItemSpec {
    MenuAction action;
    std::string text;        // stored text: "&" marks the mnemonic, "&&" is a literal "&"
    std::string accelerator; // in gtk_accelerator_parse form; empty for none
};

struct SubmenuSpec {
    std::string title;
    std::string id; // fixed identifier, or empty
    std::vector<MenuItemSpec> items;
};

enum class UpdateCheckItem { No, Yes };

// The application menu, File, Edit, View, Window and Help, in that order; the application menu carries
// "Check for Updates…" after About when the core offers it, then `go_back` ("Go back to 0.1.10…") when given.
std::vector<SubmenuSpec> default_menu_bar(std::string_view app_name,
                                          UpdateCheckItem update_check = UpdateCheckItem::No,
                                          const std::optional<std::string>& go_back = std::nullopt);

// The stored text as a GTK mnemonic label: "&x" becomes "_x", "&&" becomes "&", and a literal "_" is doubled.
std::string mnemonic_label(std::string_view stored);

} // namespace quorbel::gtk
