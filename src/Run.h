// Start-up: assembles the services, builds the application context on its own thread and runs the shell.
#pragma once

#include "shell/Shell.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorbel {

// Everything start-up takes from outside; tests replace pieces to reach the fatal paths.
struct Startup {
    std::vector<std::string> args;
    std::function<std::unique_ptr<Backend>()> make_backend;
    // Builds the context from the catalogue of the registered services; a thrown exception is a panic.
    std::function<AppContext(const Catalogue&)> build_context;
    // Creates the services in registration order.
    std::function<std::vector<std::shared_ptr<Plugin>>()> make_services;
    std::size_t context_stack_size = 8 * 1024 * 1024;
};

using BackendFactory = std::function<std::unique_ptr<Backend>(const std::vector<std::string>& args)>;

// The real start-up of this program on the given backend (none: tests that only want its services).
Startup default_startup(int argc, char** argv, BackendFactory = nullptr);

// The context compiled into the program, built from `config_text`.
AppContext build_app_context(const Catalogue&, std::string_view config_text);

// The catalogue of the shell's built-in services plus those of `services`.
Catalogue catalogue_of(const std::vector<std::shared_ptr<Plugin>>& services);

// Runs the application and returns the process's exit status (101 for every fatal failure, whose text goes to
// standard error).
int run(Startup);

} // namespace quorbel
