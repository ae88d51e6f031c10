#include "Run.h"

#include "commands/Greet.h"
#include "services/Process.h"
#include "services/Services.h"
#include "updater/Updater.h"

#include "base/Notice.h"
#include "base/OsError.h"
#include "base/StartMarks.h"

#include <optional>
#include <pthread.h>

// The 32 x 32 RGBA window icon, rendered from the application's icon at build time.
extern const unsigned char quorbel_window_icon[];
extern const std::size_t quorbel_window_icon_size;

namespace quorbel {

namespace {

constexpr int fatal_status = 101;

int fatal(std::string_view text) {
    write_error_line(text);
    return fatal_status;
}

struct ContextJob {
    std::function<AppContext(const Catalogue&)> build;
    const Catalogue* catalogue;
    std::optional<AppContext> result;
};

void* build_context_thread(void* argument) {
    auto* job = static_cast<ContextJob*>(argument);
    // The thread's name as the system shows it is cut to 15 bytes ("generated orvix").
    pthread_setname_np(pthread_self(), "generated orvix");
    try {
        job->result = job->build(*job->catalogue);
    } catch (...) {
        // An abnormal end of the context routine: the main thread reports it.
    }
    return nullptr;
}

} // namespace

Catalogue catalogue_of(const std::vector<std::shared_ptr<Plugin>>& services) {
    Catalogue catalogue;
    for (auto& entry : builtin_catalogue())
        catalogue.emplace(entry.key, std::move(entry));
    for (const auto& service : services) {
        if (auto entry = service->catalogue_entry())
            catalogue.emplace(entry->key, std::move(*entry));
    }
    return catalogue;
}

AppContext build_app_context(const Catalogue& catalogue, std::string_view config_text) {
    auto config = Config::parse(config_text);
    if (!config)
        throw std::runtime_error(config.error());
    auto grant = Grant::resolve(catalogue, main_capability());
    if (!grant)
        throw std::runtime_error(grant.error());
    AppContext context{
        std::move(*config), std::make_shared<const Grant>(std::move(*grant)), catalogue, {}, {}};
    context.package = {context.config.app_name, context.config.app_version};
    context.window_icon.assign(quorbel_window_icon, quorbel_window_icon + quorbel_window_icon_size);
    return context;
}

Startup default_startup(int argc, char** argv, BackendFactory make_backend) {
    Startup startup;
    startup.args.assign(argv, argv + argc);
    if (make_backend)
        startup.make_backend = [args = startup.args, make_backend] { return make_backend(args); };
    startup.build_context = [](const Catalogue& catalogue) {
        return build_app_context(catalogue, embedded_config_text());
    };
    startup.make_services = [] {
        // A restart into a release on trial goes through its watcher, which the updater knows of.
        auto updater_service = std::make_shared<std::weak_ptr<UpdaterService>>();
        ProcessOptions process_options;
        process_options.restart_argv = [updater_service](std::vector<std::string> argv) {
            auto alive = updater_service->lock();
            return alive ? alive->restart_argv(std::move(argv)) : argv;
        };
        auto process = make_process_plugin(std::move(process_options));
        UpdaterOptions updater;
        // An update installed from the menu ends as the page's prompt does: with the process service's
        // restart.
        updater.restart = [process = std::weak_ptr(process)] {
            if (auto alive = process.lock())
                alive->restart();
        };
        auto updater_plugin = make_updater_plugin(std::move(updater));
        *updater_service = updater_plugin;
        return std::vector<std::shared_ptr<Plugin>>{std::move(updater_plugin),
                                                    make_opener_plugin(OpenLinks::Yes), make_dialog_plugin(),
                                                    std::move(process)};
    };
    return startup;
}

int run(Startup startup) {
    start_marks::mark("main");
    // The services are recorded in order, with the application's command handler.
    auto services = startup.make_services();
    ShellOptions options{services, handle_app_command, startup.args};
    auto catalogue = catalogue_of(services);

    // The context is built on a thread of its own: its parsing may recurse deeply, and a panic there must not
    // take the main thread with it.
    ContextJob job{startup.build_context, &catalogue, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, startup.context_stack_size);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, build_context_thread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        return fatal(std::string("unable to create thread with 8MiB stack: ") + error_text(error));
    pthread_join(thread, nullptr);
    if (!job.result)
        return fatal("the generated Orvix `Context` panicked during creation");
    start_marks::mark("configuration and context");

    if (!startup.make_backend)
        return fatal("Failed to setup app: no platform backend");
    auto backend = startup.make_backend();
    start_marks::mark("toolkit");
    auto status = run_shell(*backend, std::move(*job.result), std::move(options));
    if (!status)
        return fatal(status.error().text);
    return *status;
}

} // namespace quorbel
