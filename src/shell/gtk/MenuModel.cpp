/*
 * Builds the default menu bar as plain values and turns stored item texts into GTK mnemonic
 * labels. default_menu_bar first assembles the application menu step by step, because two of its
 * items depend on the arguments, then returns it in front of five fixed menus. Texts keep their
 * "&" marks in that result; mnemonic_label is the separate step that converts one of them for GTK.
 * No state is kept between calls.
 */
#include "shell/gtk/MenuModel.h"

namespace quorbel::gtk {

namespace {

std::string trimmed(std::string text) {
    auto first = text.find_first_not_of(" \t\n");
    // Text that is empty or all blanks must leave here: substr with npos as its start would throw.
    if (first == std::string::npos)
        return {};
    auto last = text.find_last_not_of(" \t\n");
    return text.substr(first, last - first + 1);
}

MenuItemSpec separator() {
    return {MenuAction::Separator, {}, {}};
}

} // namespace

std::vector<SubmenuSpec> default_menu_bar(std::string_view app_name, UpdateCheckItem update_check,
                                          const std::optional<std::string>& go_back) {
    std::string name(app_name);
    MenuItemSpec close{MenuAction::CloseWindow, "C&lose Window", "<Primary>w"};
    // With an empty name, "About " is trimmed to "About", so no label ends in a blank. Hide and
    // Quit do the same.
    std::vector<MenuItemSpec> application{{MenuAction::About, trimmed("About " + name), ""}};
    // As in macOS applications (Sparkle's convention): right below About.
    if (update_check == UpdateCheckItem::Yes)
        application.push_back({MenuAction::CheckForUpdates, "Check for Updates\u2026", ""});
    // A version number's text holds no "&"; doubled anyway, so that no label can make a mnemonic.
    if (go_back) {
        std::string text;
        for (char c : *go_back)
            text += c == '&' ? std::string("&&") : std::string(1, c);
        application.push_back({MenuAction::GoBack, std::move(text), ""});
    }
    // Services and Hide Others have nothing to act on here, so they are left out.
    for (auto item : {separator(), MenuItemSpec{MenuAction::Hide, trimmed("Hide " + name), "<Primary>h"},
                      separator(), MenuItemSpec{MenuAction::Quit, trimmed("Quit " + name), "<Primary>q"}})
        application.push_back(std::move(item));
    return {
        {name, "", std::move(application)},
        {"File", "", {close}},
        {"Edit",
         "",
         {{MenuAction::Undo, "Undo", "<Primary>z"},
          {MenuAction::Redo, "Redo", "<Primary><Shift>z"},
          separator(),
          {MenuAction::Cut, "Cu&t", "<Primary>x"},
          {MenuAction::Copy, "&Copy", "<Primary>c"},
          {MenuAction::Paste, "&Paste", "<Primary>v"},
          {MenuAction::SelectAll, "Select &All", "<Primary>a"}}},
        {"View", "", {{MenuAction::ToggleFullScreen, "Toggle Full Screen", "F11"}}},
        {"Window",
         "window",
         {{MenuAction::Minimize, "&Minimize", "<Primary>m"},
          {MenuAction::Zoom, "Zoom", ""},
          separator(),
          close}},
        {"Help", "help", {}},
    };
}

std::string mnemonic_label(std::string_view stored) {
    std::string label;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        char c = stored[i];
        if (c == '&') {
            // The pair is tested before the single mark and skipped whole, so "A&&B_C" gives
            // "A&B__C" and "Cu&t" gives "Cu_t". The length check keeps the look ahead inside the
            // text.
            if (i + 1 < stored.size() && stored[i + 1] == '&') {
                label += '&';
                ++i;
            } else {
                label += '_';
            }
        } else if (c == '_') {
            label += "__";
        } else {
            label += c;
        }
    }
    return label;
}

} // namespace quorbel::gtk
