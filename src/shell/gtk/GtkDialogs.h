// Native dialogs and the file manager for the GTK backend.
#pragma once

#include "platform/Platform.h"

#include <gtk/gtk.h>

namespace quorbel::gtk {

// A GtkMessageDialog, transient for `parent` when given, free-standing otherwise; not modal (the caller keeps
// the parent's page from input).
void show_message_dialog(GtkWindow* parent, MessageDialog,
                         std::function<void(std::optional<std::size_t>)> done);

// A GtkFileChooserDialog for opening or saving.
void show_file_chooser_dialog(GtkWindow* parent, FileChooser,
                              std::function<void(std::optional<std::vector<std::string>>)> done);

// Asks the file manager over D-Bus to show the item selected; falls back to opening its folder.
Result<> reveal_in_file_manager(const std::string& canonical_path);

} // namespace quorbel::gtk
