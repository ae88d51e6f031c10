// The process service.
#include "services/Process.h"

#include "services/Services.h"

#include "base/Executable.h"
#include "base/Notice.h"
#include "platform/Platform.h"
#include "platform/bundle/Bundle.h"
#include "platform/posix/Posix.h"

#include <cstdio>
#include <unistd.h>

namespace quorbel {

namespace {

void end_at_once(int status) {
    std::fflush(nullptr);
    _exit(status);
}

class ProcessPlugin final : public ProcessService {
  public:
    explicit ProcessPlugin(ProcessOptions options) : m_options(std::move(options)) {
        if (!m_options.end_process)
            m_options.end_process = end_at_once;
        m_commands.add("restart", Mode::Sync, [this](Invocation&) -> Result<Response> {
            restart();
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

    void restart() override {
        // The flag is set before the request is posted, so the loop sees it when it ends.
        m_restart = true;
        if (!m_platform->request_exit(restart_exit_code)) {
            m_bridge->clean_up();
            relaunch();
        }
    }

  private:
    // Starts the program again as a child that outlives this process, then ends this one with status 0.
    void relaunch() {
        if (m_executable) {
            auto program = bundle::relaunch_program(*m_executable);
            std::vector<std::string> arguments{program};
            if (m_args.size() > 1)
                arguments.insert(arguments.end(), m_args.begin() + 1, m_args.end());
            if (m_options.restart_argv)
                arguments = m_options.restart_argv(std::move(arguments));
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

std::shared_ptr<ProcessService> make_process_plugin(ProcessOptions options) {
    return std::make_shared<ProcessPlugin>(std::move(options));
}

std::shared_ptr<Plugin> make_process_plugin() {
    return make_process_plugin(ProcessOptions{});
}

} // namespace quorbel
