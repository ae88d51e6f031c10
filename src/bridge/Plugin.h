// The plug-in interface: the name -> handler table, what a service receives at start-up, and the service
// itself.
#pragma once

#include "app/Acl.h"
#include "base/Result.h"
#include "bridge/Invocation.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorbel {

class Bridge;
class Platform;
struct Config;

enum class Mode { Sync, Async };
using CommandFn = std::function<Result<Response>(Invocation&)>;

// A name -> handler table; sync commands run on the receiving thread, async ones on the worker pool.
class CommandTable {
  public:
    CommandTable& add(std::string name, Mode, CommandFn);
    // False when the name is unknown; the invocation is then untouched.
    bool handle(Invocation&) const;

  private:
    struct Entry {
        Mode mode;
        CommandFn fn;
    };
    std::unordered_map<std::string, Entry> m_commands;
};

// What a service receives when the shell initialises it.
struct PluginInit {
    const nlohmann::json& settings; // its entry under `plugins`, null when absent
    const Config& config;
    Platform& platform;
    Bridge& bridge;
    const std::vector<std::string>& args; // the arguments of the launch, program path first
};

// Items of the application menu whose work a service does, whatever page is loaded. GoBack is shown only
// while its service gives it a label.
enum class MenuCommand { CheckForUpdates, GoBack };

// A native service: its commands, its catalogue entry and its start scripts.
class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Absent for the shell's built-in services, whose entries are part of the built-in catalogue.
    virtual std::optional<CatalogueEntry> catalogue_entry() const { return std::nullopt; }
    virtual std::vector<std::string> start_scripts() const { return {}; }
    // Reads the service's settings; an error stops start-up.
    virtual Result<> initialize(const PluginInit&) { return {}; }
    // Main thread, once a run: the first window's page has loaded (at once when no window opens at start).
    // Work that would hold the window back starts here rather than in initialize.
    virtual void on_page_loaded() {}
    // The event loop has ended and the application has cleaned up; the process is about to exit.
    virtual void on_exit() {}
    // Whether the service does the work of `command`; the application menu then shows its item.
    virtual bool offers(MenuCommand) const { return false; }
    // Main thread, as a window's menu is built (after initialize): the text of an item that depends on the
    // moment; none leaves it out.
    virtual std::optional<std::string> menu_label(MenuCommand) const { return std::nullopt; }
    // Main thread: the user chose the item of `command` in the window labelled `window` (none: no window had
    // the focus).
    virtual void on_menu_command(MenuCommand, std::optional<std::string> /* window */) {}
    // False when the command is unknown.
    virtual bool handle(Invocation& invocation) { return commands().handle(invocation); }
    virtual const CommandTable& commands() const {
        static const CommandTable none;
        return none;
    }
};

// The application's own commands: false when the name is not one of them.
using AppCommandHandler = std::function<bool(Invocation&)>;

} // namespace quorbel
