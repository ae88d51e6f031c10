#include "shell/gtk/GtkDialogs.h"

namespace quorbel::gtk {

void show_message_dialog(GtkWindow*, MessageDialog, std::function<void(std::optional<std::size_t>)> done)
{
    done(std::nullopt);
}

void show_file_chooser_dialog(GtkWindow*, FileChooser, std::function<void(std::optional<std::vector<std::string>>)> done)
{
    done(std::nullopt);
}

Result<> reveal_in_file_manager(const std::string&) { return failure("not implemented"); }

} // namespace quorbel::gtk
