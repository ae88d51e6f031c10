// The menu bar as data (MenuModel): the default menus, their shortcuts and the mnemonic labels.
#include "shell/gtk/MenuModel.h"

#include <gtest/gtest.h>

using namespace quorbel::gtk;

namespace {

// Flattens a menu to one string per item so that a whole menu compares at once. Text and
// accelerator are joined by a space, so an item without a shortcut ends in one ("Zoom "), and a
// separator becomes "-".
std::vector<std::string> texts(const SubmenuSpec& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.items)
        out.push_back(item.action == MenuAction::Separator ? "-" : item.text + " " + item.accelerator);
    return out;
}

} // namespace

TEST(DefaultMenuBar, HasTheStandardMenusInOrderWithCtrlShortcuts) {
    auto menus = default_menu_bar("QuorBel");
    ASSERT_EQ(menus.size(), 6u);
    std::vector<std::string> titles;
    for (const auto& menu : menus)
        titles.push_back(menu.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"QuorBel", "File", "Edit", "View", "Window", "Help"}));

    // "<Primary>" is GTK's accelerator name for the platform's main modifier, Ctrl on Linux.
    EXPECT_EQ(texts(menus[0]), (std::vector<std::string>{"About QuorBel ", "-", "Hide QuorBel <Primary>h",
                                                         "-", "Quit QuorBel <Primary>q"}));
    // The stored text still carries "&" as the mnemonic mark; mnemonic_label turns it into GTK's
    // form.
    EXPECT_EQ(texts(menus[1]), (std::vector<std::string>{"C&lose Window <Primary>w"}));
    EXPECT_EQ(texts(menus[2]),
              (std::vector<std::string>{"Undo <Primary>z", "Redo <Primary><Shift>z", "-", "Cu&t <Primary>x",
                                        "&Copy <Primary>c", "&Paste <Primary>v", "Select &All <Primary>a"}));
    EXPECT_EQ(texts(menus[3]), (std::vector<std::string>{"Toggle Full Screen F11"}));
    EXPECT_EQ(texts(menus[4]),
              (std::vector<std::string>{"&Minimize <Primary>m", "Zoom ", "-", "C&lose Window <Primary>w"}));
    // The Help menu is present but has no items, so code that walks the menus must cope with an
    // empty one.
    EXPECT_TRUE(menus[5].items.empty());
    EXPECT_FALSE(menus[4].id.empty());
    EXPECT_FALSE(menus[5].id.empty());
    // The ids have to differ so that the two menus can be told apart by id.
    EXPECT_NE(menus[4].id, menus[5].id);
}

TEST(DefaultMenuBar, CheckForUpdatesComesRightAfterAboutWhenTheCoreOffersIt) {
    auto menus = default_menu_bar("QuorBel", UpdateCheckItem::Yes);
    EXPECT_EQ(texts(menus[0]),
              (std::vector<std::string>{"About QuorBel ", "Check for Updates\u2026 ", "-",
                                        "Hide QuorBel <Primary>h", "-", "Quit QuorBel <Primary>q"}));
    // Index 1 is the place right after "About", ahead of the first separator.
    EXPECT_EQ(menus[0].items[1].action, MenuAction::CheckForUpdates);
    // The ellipsis is the one character, not three dots, and no "&" makes a mnemonic of anything.
    EXPECT_EQ(mnemonic_label(menus[0].items[1].text), "Check for Updates\xe2\x80\xa6");
    // Only the application menu changes.
    auto without = default_menu_bar("QuorBel");
    // Starts at 1 because menu 0 is the one that is meant to differ.
    for (std::size_t i = 1; i < menus.size(); ++i)
        EXPECT_EQ(texts(menus[i]), texts(without[i])) << menus[i].title;
}

// The way back, while an older release is kept, follows "Check for Updates…"; its label is the core's, and a
// "&" in it is shown as itself rather than making a mnemonic.
TEST(DefaultMenuBar, GoBackFollowsCheckForUpdatesWithTheCoresLabel) {
    auto menus = default_menu_bar("QuorBel", UpdateCheckItem::Yes, "Go back to 0.1.10\u2026");
    EXPECT_EQ(texts(menus[0]), (std::vector<std::string>{
                                   "About QuorBel ", "Check for Updates\u2026 ", "Go back to 0.1.10\u2026 ",
                                   "-", "Hide QuorBel <Primary>h", "-", "Quit QuorBel <Primary>q"}));
    // With both items present the order is About at 0, the update check at 1 and the way back at
    // 2.
    EXPECT_EQ(menus[0].items[2].action, MenuAction::GoBack);
    EXPECT_EQ(mnemonic_label(menus[0].items[2].text), "Go back to 0.1.10\xe2\x80\xa6");
    auto ampersand = default_menu_bar("QuorBel", UpdateCheckItem::Yes, "Go back to A&B");
    // A lone "&" in the stored text would come out as "A_B", as "C&lose" becomes "C_lose". Getting
    // "A&B" back means the label was escaped when it was put into the menu.
    EXPECT_EQ(mnemonic_label(ampersand[0].items[2].text), "Go back to A&B");
    // Without a label there is no item.
    EXPECT_EQ(texts(default_menu_bar("QuorBel", UpdateCheckItem::Yes, std::nullopt)[0]),
              texts(default_menu_bar("QuorBel", UpdateCheckItem::Yes)[0]));
}

TEST(DefaultMenuBar, AnEmptyNameLeavesNoTrailingSpace) {
    auto menus = default_menu_bar("");
    // Items 1 and 3 are separators, so the named entries are 0, 2 and 4. Simply joining verb and
    // name would give "About " with a space at the end.
    EXPECT_EQ(menus[0].items[0].text, "About");
    EXPECT_EQ(menus[0].items[2].text, "Hide");
    EXPECT_EQ(menus[0].items[4].text, "Quit");
}

TEST(MnemonicLabel, TurnsAmpersandsIntoGtkMnemonics) {
    struct Case {
        std::string_view stored, label;
    };
    // A single "&" becomes "_", the mark GTK reads as a mnemonic, and "&&" becomes one plain "&".
    // A "_" that was already there is doubled, since GTK would otherwise take "snake_case" as a
    // mnemonic on the "c".
    for (const auto& c : {
             Case{"C&lose Window", "C_lose Window"},
             Case{"Select &All", "Select _All"},
             Case{"Salt && Pepper", "Salt & Pepper"},
             Case{"snake_case", "snake__case"},
             Case{"Plain", "Plain"},
         }) {
        EXPECT_EQ(mnemonic_label(c.stored), c.label) << c.stored;
    }
}
