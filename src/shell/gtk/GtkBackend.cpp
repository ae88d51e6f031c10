// GTK 3 + WebKitGTK backend of the platform interface.
#include "shell/Backend.h"

#include <gtk/gtk.h>

namespace quorbel {

namespace {

class GtkBackend final : public Backend {
public:
    Result<> install_default_menu(const AboutInfo&) override { return {}; }
    Result<> create_window(const WindowConfig&, const WebviewSetup&) override { return failure("no window yet"); }
    Result<int> run_event_loop(std::function<Result<>()> ready) override
    {
        TRY(ready());
        return 0;
    }

protected:
    void dispatch_impl(std::function<void()> job) override { job(); }
    void eval_impl(const std::string&, std::string) override {}
    void show_message_impl(MessageDialog, std::function<void(std::optional<std::size_t>)> done) override
    {
        done(std::nullopt);
    }
    void show_file_chooser_impl(FileChooser, std::function<void(std::optional<std::vector<std::string>>)> done) override
    {
        done(std::nullopt);
    }
    Result<> run_elevated_impl(const std::string&) override { return failure("not available"); }
    Result<> spawn_detached_impl(const std::vector<std::string>&) override { return failure("not available"); }
    Result<> reveal_impl(const std::string&) override { return failure("not available"); }
    bool request_exit_impl(std::optional<int>) override { return false; }
};

} // namespace

std::unique_ptr<Backend> make_platform_backend(const std::vector<std::string>&)
{
    return std::make_unique<GtkBackend>();
}

} // namespace quorbel
