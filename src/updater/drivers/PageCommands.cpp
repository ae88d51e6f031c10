// The page's commands over the updater's core.
#include "updater/drivers/PageCommands.h"

#include "base/Json.h"
#include "base/Notice.h"
#include "bridge/Bridge.h"

#include <algorithm>

namespace quorbel::updater {

using nlohmann::json;

namespace {

class FoundResource final : public Resource {
  public:
    FoundResource(std::shared_ptr<const FoundUpdate> update, std::optional<uint64_t> told_size)
        : update(std::move(update)), told_size(told_size) {}
    const std::shared_ptr<const FoundUpdate> update;
    const std::optional<uint64_t> told_size; // the download's size as the question named it
};

class DownloadedBytes final : public Resource {
  public:
    explicit DownloadedBytes(VerifiedArchive archive) : archive(std::move(archive)) {}
    const VerifiedArchive archive;
};

class ChannelEvents final : public DownloadEvents {
  public:
    explicit ChannelEvents(Channel& channel) : m_channel(channel) {}
    void started(std::optional<uint64_t> length) override {
        m_channel.send_json_text(R"({"event":"Started","data":{"contentLength":)" +
                                 (length ? std::to_string(*length) : std::string("null")) + "}}");
    }
    void progress(std::size_t length) override {
        m_channel.send_json_text(R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(length) +
                                 "}}");
    }
    void finished() override { m_channel.send_json_text(R"({"event":"Finished"})"); }

  private:
    Channel& m_channel;
};

// "headers": an array of [name, value] string pairs.
Result<std::optional<HeaderList>> headers_arg(const Invocation& call) {
    auto value = TRY(call.optional_arg<json>("headers"));
    if (!value)
        return std::optional<HeaderList>();
    auto invalid = [&](std::string reason) { return failure(call.args_error("headers", reason)); };
    if (!value->is_array())
        return invalid(invalid_type(*value, "a sequence"));
    HeaderList headers;
    for (const auto& pair : *value) {
        if (!pair.is_array())
            return invalid(invalid_type(pair, "a tuple of size 2"));
        if (pair.size() != 2)
            return invalid("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
        for (const auto& part : pair) {
            if (!part.is_string())
                return invalid(invalid_type(part, "a string"));
        }
        headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return std::optional<HeaderList>(std::move(headers));
}

Result<std::optional<std::chrono::milliseconds>> timeout_arg(const Invocation& call) {
    auto value = TRY(call.optional_arg<uint64_t>("timeout"));
    if (!value)
        return std::optional<std::chrono::milliseconds>();
    auto capped = std::min<uint64_t>(*value, static_cast<uint64_t>(std::chrono::milliseconds::max().count()));
    return std::optional(std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(capped)));
}

// The page only writes a failure to its console, which nobody sees in a product build: each failure also goes
// to standard error as one line.
CommandFn reported(std::string command, CommandFn run) {
    return [command = std::move(command), run = std::move(run)](Invocation& call) -> Result<Response> {
        auto result = run(call);
        if (!result && !result.error().is(ErrorKind::Cancelled))
            notice("updater " + command + " failed", result.error());
        return result;
    };
}

} // namespace

PageCommands::PageCommands(UpdaterCore& core, UpdateUser& user, InstallAtQuit& at_quit, std::stop_token exit)
    : m_core(core), m_user(user), m_at_quit(at_quit), m_exit(std::move(exit)) {}

void PageCommands::add_to(CommandTable& commands) {
    commands.add("check", Mode::Async, reported("check", [this](Invocation& call) { return check(call); }));
    commands.add("download", Mode::Async,
                 reported("download", [this](Invocation& call) { return download(call, AndInstall::No); }));
    commands.add("download_and_install", Mode::Async,
                 reported("download_and_install",
                          [this](Invocation& call) { return download(call, AndInstall::Yes); }));
    commands.add("install", Mode::Async,
                 reported("install", [this](Invocation& call) { return install(call); }));
}

Result<Response> PageCommands::check(Invocation& call) {
    CheckOptions options;
    options.headers = TRY(headers_arg(call)).value_or(HeaderList{});
    options.timeout = TRY(timeout_arg(call));
    options.proxy = TRY(call.optional_arg<std::string>("proxy"));
    options.target = TRY(call.optional_arg<std::string>("target"));
    StopOnExit stop(m_exit);
    options.cancel = &stop.flag;
    // The background check of installOnQuit asks the same question at start: one request answers both.
    auto answer = m_core.find_update_at_start(StartCheck::Page, options);
    // An expired answer that offers nothing: the page hears what it would of no update (the check has told
    // standard error that it cannot tell).
    if (!answer && answer.error().is(ErrorKind::Stale))
        return json(nullptr);
    auto found = TRY(std::move(answer));
    if (!found)
        return json(nullptr);
    // The page checks at start, unasked: a release that could not start here is not offered again.
    if (auto failed = m_core.failed_trial(*found); failed && !found->offer().critical) {
        notice("update " + found->version() + " not offered", "it could not start on this computer before (" +
                                                                  failed->reason +
                                                                  "); Check for Updates… offers it again");
        return json(nullptr);
    }
    auto facts = m_core.probe_disk_and_server(*found, options.cancel);
    auto question = update_question(facts);
    nlohmann::ordered_json more{
        {"downloadSize", facts.download_size ? json(*facts.download_size) : json(nullptr)},
        {"metered", facts.metered},
        {"question", {{"title", question.title}, {"message", question.message}, {"ask", question.ask}}}};
    // The native side installs this update as the application quits: the page then does not ask.
    if (m_core.settings().install_on_quit && m_at_quit.installs(found->version()))
        more["installOnQuit"] = true;
    auto rid = call.webview().resources.add(std::make_shared<FoundResource>(found, facts.download_size));
    return JsonText{update_record(found->offer(), rid, more)};
}

Result<Response> PageCommands::download(Invocation& call, AndInstall and_install) {
    auto rid = TRY(call.arg<uint32_t>("rid"));
    auto channel = TRY(call.channel_arg("onEvent"));
    DownloadOptions options;
    options.headers = TRY(headers_arg(call));
    options.timeout = TRY(timeout_arg(call));
    auto resource = TRY(call.webview().resources.get<FoundResource>(rid));
    const auto& found = resource->update;
    ChannelEvents events(channel);
    if (and_install == AndInstall::Yes) {
        // The page's own prompt ends here: from now on the person watches the update in a window and may stop
        // it.
        TRY(m_core.download_and_install(*found, std::move(options), m_user, call.webview().window->label,
                                        events, m_exit, resource->told_size));
        m_at_quit.overtaken();
        return json(nullptr);
    }
    StopOnExit stop(m_exit);
    options.cancel = &stop.flag;
    auto archive = TRY(m_core.download(*found, options, events, resource->told_size));
    return json(call.webview().resources.add(std::make_shared<DownloadedBytes>(std::move(archive))));
}

Result<Response> PageCommands::install(Invocation& call) {
    auto update_rid = TRY(call.arg<uint32_t>("updateRid"));
    auto bytes_rid = TRY(call.arg<uint32_t>("bytesRid"));
    auto found = TRY(call.webview().resources.get<FoundResource>(update_rid))->update;
    auto bytes = TRY(call.webview().resources.get<DownloadedBytes>(bytes_rid));
    if (m_exit.stop_requested())
        return failure(cancelled());
    TRY(m_core.install(*found, bytes->archive, Elevation::MayAsk));
    m_at_quit.overtaken();
    // Not fatal: the page may have closed the bytes meanwhile.
    call.webview().resources.close(bytes_rid);
    return json(nullptr);
}

} // namespace quorbel::updater
