// The process service.
#include "services/Process.h"

#include "services/Services.h"

#include "base/Executable.h"
#include "base/Notice.h"
#include "platform/Platform.h"
#include "platform/posix/Posix.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <plist/plist.h>
#include <unistd.h>

namespace quorbel {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> bundle_executable_name(const fs::path& info_plist) {
    std::ifstream in(info_plist, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (data.size() > UINT32_MAX)
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (!root)
        return std::nullopt;
    std::optional<std::string> name;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(root, "CFBundleExecutable");
        if (node && plist_get_node_type(node) == PLIST_STRING) {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            if (value) {
                name = value;
                std::free(value);
            }
        }
    }
    plist_free(root);
    return name;
}

void end_at_once(int status) {
    std::fflush(nullptr);
    _exit(status);
}

class ProcessPlugin final : public Plugin {
  public:
    explicit ProcessPlugin(ProcessOptions options) : m_options(std::move(options)) {
        if (!m_options.end_process)
            m_options.end_process = end_at_once;
        m_commands.add("restart", Mode::Sync, [this](Invocation&) -> Result<Response> {
            // The flag is set before the request is posted, so the loop sees it when it ends.
            m_restart = true;
            if (!m_platform->request_exit(restart_exit_code)) {
                m_bridge->clean_up();
                relaunch();
            }
            return nlohmann::json(nullptr);
        });
        m_commands.add("exit", Mode::Sync, [this](Invocation& call) -> Result<Response> {
            auto code = TRY(call.arg<int32_t>("code"));
            if (!m_platform->request_exit(code)) {
                m_bridge->clean_up();
                m_options.end_process(code);
            }
            return nlohmann::json(nullptr);
        });
    }

    std::string name() const override { return "process"; }
    std::optional<CatalogueEntry> catalogue_entry() const override {
        return make_catalogue_entry({"process", "exit restart", "*"});
    }
    const CommandTable& commands() const override { return m_commands; }

    Result<> initialize(const PluginInit& init) override {
        m_platform = &init.platform;
        m_bridge = &init.bridge;
        m_args = init.args;
        m_executable = m_options.executable_path;
        if (!m_executable) {
            // Not fatal: without its own path the program can still end, only not start again.
            if (auto own = current_executable())
                m_executable = std::move(*own);
        }
        return {};
    }

    void on_exit() override {
        if (m_restart)
            relaunch();
    }

  private:
    // Starts the program again as a child that outlives this process, then ends this one with status 0.
    void relaunch() {
        if (m_executable) {
            auto program = relaunch_program(*m_executable);
            std::vector<std::string> arguments{program};
            if (m_args.size() > 1)
                arguments.insert(arguments.end(), m_args.begin() + 1, m_args.end());
            // Not fatal: this process ends either way; the line is all that tells a user why nothing came
            // back.
            if (auto started = posix::spawn_child(arguments); !started)
                notice("restart failed", started.error());
        } else {
            notice("restart failed", "the program's own path is unknown");
        }
        m_options.end_process(0);
    }

    ProcessOptions m_options;
    CommandTable m_commands;
    Platform* m_platform = nullptr;
    Bridge* m_bridge = nullptr;
    std::vector<std::string> m_args;
    std::optional<std::string> m_executable;
    bool m_restart = false;
};

} // namespace

std::string relaunch_program(const std::string& executable) {
    fs::path path(executable);
    auto macos = path.parent_path();
    auto contents = macos.parent_path();
    if (macos.filename() == "MacOS" && contents.filename() == "Contents") {
        if (auto name = bundle_executable_name(contents / "Info.plist"))
            return (macos / *name).string();
    }
    return executable;
}

std::shared_ptr<Plugin> make_process_plugin(ProcessOptions options) {
    return std::make_shared<ProcessPlugin>(std::move(options));
}

std::shared_ptr<Plugin> make_process_plugin() {
    return make_process_plugin(ProcessOptions{});
}

} // namespace quorbel
