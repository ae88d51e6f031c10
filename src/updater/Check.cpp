/*
 * Asks the configured endpoints in order for a manifest, compares its version with the running one
 * and, when it is newer, packs what a download and an installation need into an `Update`. A
 * `BodyCollector` takes each answer from `http_get`, and the status, a refusal or the error kind
 * decides whether the check ends or the next endpoint is asked. The first manifest that reads
 * correctly ends the search. The build's target and processor form the key under which the
 * manifest's download is looked up, and `update_record` turns the result into JSON text.
 */
#include "updater/Check.h"

#include "updater/Manifest.h"
#include "updater/Url.h"

namespace quorbel::updater {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Keeps the whole body of a successful answer, up to the manifest's size limit; other answers are not read.
class BodyCollector final : public ResponseHandler {
  public:
    explicit BodyCollector(uint64_t limit) : m_limit(limit) {}

    std::string body;
    std::optional<std::string> refusal; // why the body was not read to its end

    bool on_head(const ResponseHead& head) override {
        // Returning false ends the transfer, yet `http_get` still returns the head, so the caller
        // can act on the status with `body` left empty.
        if (head.status < 200 || head.status >= 300 || head.status == 204)
            return false;
        // A declared length above the limit is refused before a body byte arrives; `on_body`
        // counts as well, because the length may be absent.
        if (head.content_length && *head.content_length > m_limit)
            return refuse();
        return true;
    }
    bool on_body(std::span<const uint8_t> piece) override {
        // A body of exactly `m_limit` bytes still passes.
        if (body.size() + piece.size() > m_limit)
            return refuse();
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    }

  private:
    // Returns false so that both callbacks can pass it straight on as their stop signal; the text
    // tells the check why the transfer ended.
    bool refuse() {
        refusal = "the manifest is larger than " + size_text(m_limit);
        return false;
    }

    uint64_t m_limit;
};

} // namespace

// The returned word becomes the first half of the platform key, so changing one breaks the lookup
// in manifests that use it. An unlisted system stops the build.
std::string_view build_target() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#elif defined(_WIN32)
    return "windows";
#else
#error "unknown build target"
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#else
#error "unknown build processor"
#endif
}

// Works on the path's text alone, without touching the disk: "/opt/app/run" gives "/opt/app", and
// "/Applications/App.app/Contents/MacOS/run" gives "/Applications/App.app".
Result<std::filesystem::path> bundle_path_of(const std::string& executable) {
    std::filesystem::path exe(executable);
    // A bare file name has no folder to replace, and a root path names no program.
    if (!exe.has_relative_path() || !exe.has_parent_path() || exe.parent_path() == exe)
        return failure("Failed to determine updater package extract path.");
    auto folder = exe.parent_path();
    if (folder.string().find("Contents/MacOS") != std::string::npos) {
        auto contents = folder.parent_path();
        if (contents == folder || !contents.has_parent_path() || contents.parent_path() == contents)
            return failure("Failed to determine updater package extract path.");
        return contents.parent_path();
    }
    return folder;
}

Result<HeaderList> merge_headers(const HeaderList& pairs) {
    HeaderList merged;
    for (const auto& pair : pairs) {
        const auto& [name, value] = pair;
        TRY(check_header_name(name));
        TRY(check_header_value(value));
        auto existing = std::ranges::find_if(
            merged, [&](const auto& h) { return equals_ignoring_ascii_case(h.first, pair.first); });
        // The first spelling and position stay and the value changes: "X-Key: 1" followed by
        // "x-key: 2" leaves "X-Key: 2".
        if (existing != merged.end())
            existing->second = value;
        else
            merged.emplace_back(name, value);
    }
    return merged;
}

Result<std::optional<Update>> check_for_update(const Settings& settings, const CheckOptions& options,
                                               const CheckContext& context) {
    auto headers = TRY(merge_headers(options.headers));
    std::optional<std::string> proxy;
    if (options.proxy)
        proxy = TRY(parse_absolute_url(*options.proxy)).text;
    std::string target(build_target());
    std::string arch(build_arch());
    std::string platform_key = target + "-" + arch;
    // A caller's target is the whole key, with no processor appended: without it a build may look
    // up "linux-x86_64", with "custom" it looks up "custom".
    if (options.target) {
        target = *options.target;
        platform_key = *options.target;
    }
    if (settings.endpoints.empty())
        return failure("Updater does not have any endpoints set.");
    if (!context.executable_path)
        return failure(context.executable_path.error());
    // Resolved before the first request, so a program without a usable folder fails without
    // network traffic.
    auto bundle = TRY(bundle_path_of(*context.executable_path));

    // The default Accept header goes into a copy; `headers` stays as the caller gave it, since the
    // `Update` carries it on.
    auto request_headers = headers;
    if (std::ranges::none_of(request_headers,
                             [](const auto& h) { return equals_ignoring_ascii_case(h.first, "Accept"); }))
        request_headers.emplace_back("Accept", "application/json");
    auto version_text = encode_version(context.current_version.text());

    std::optional<std::string> last_error;
    std::optional<Manifest> manifest;
    json raw;
    for (const auto& endpoint : settings.endpoints) {
        // An endpoint that does not expand to a valid URL fails the whole check instead of being
        // skipped.
        auto url = TRY(parse_absolute_url(expand_endpoint(endpoint, version_text, target, arch)));

        HttpRequest request{url.text,
                            request_headers,
                            options.timeout,
                            proxy,
                            context.extra_ca_file,
                            options.cancel,
                            context.limits.stall,
                            settings.insecure_transport};
        BodyCollector collector(context.limits.manifest_bytes);
        auto head = http_get(request, collector);
        // Tested first, because a cancelled transfer otherwise looks like an ordinary request
        // error and the next endpoint would be asked.
        if (options.cancel && options.cancel->load())
            return failure(std::string(cancelled_text));
        // Must come before the test of `head`: a refusal in `on_head` still yields a successful
        // head, and the empty body would then be parsed as the manifest.
        if (collector.refusal)
            return failure("request or response body error for url (" + url.text +
                           "): " + *collector.refusal);
        if (!head) {
            // Builder and body failures end the check; request and redirect failures are
            // remembered and the next endpoint gets its turn.
            if (head.error().kind == HttpFailure::Builder || head.error().kind == HttpFailure::Body)
                return failure(head.error().text);
            last_error = head.error().text;
            continue;
        }
        if (head->status == 204)
            return std::optional<Update>();
        // Leaves `last_error` alone, so an earlier endpoint's error is still the one reported; if
        // there is none, the general text after the loop is used.
        if (head->status < 200 || head->status >= 300)
            continue;
        // Copying and writing a parsed value recurse once per level, so a deeper one is refused unread.
        if (nesting_depth(collector.body) > context.limits.manifest_depth)
            return failure("error decoding response body for url (" + url.text +
                           "): the manifest nests deeper than " +
                           std::to_string(context.limits.manifest_depth) + " levels");
        // With exceptions off, a syntax error comes back as a discarded value. It ends the check,
        // whereas valid JSON that is no proper manifest lets the next endpoint try.
        auto document = ordered_json::parse(collector.body, nullptr, false);
        if (document.is_discarded())
            return failure("error decoding response body for url (" + url.text + ")");
        auto read = read_manifest(document);
        if (!read) {
            last_error = read.error();
            continue;
        }
        manifest = std::move(*read);
        // The same text has just parsed, so this throwing form meets no syntax error.
        raw = json::parse(collector.body);
        // Forgets errors of earlier endpoints, which would otherwise fail the check after the loop
        // despite the manifest found.
        last_error.reset();
        break;
    }
    if (last_error)
        return failure(*last_error);
    if (!manifest)
        return failure("Could not fetch a valid release JSON from the remote");

    // An equal or older version counts as no update. This precedes the platform lookup, so a
    // missing platform is an error only when there is something newer to install.
    if (compare(manifest->version, context.current_version) <= 0)
        return std::optional<Update>();

    PlatformEntry download;
    if (manifest->platforms) {
        auto entry = std::ranges::find_if(*manifest->platforms,
                                          [&](const auto& e) { return e.first == platform_key; });
        if (entry == manifest->platforms->end())
            return failure("the platform `" + platform_key +
                           "` was not found on the response `platforms` object");
        download = entry->second;
    } else {
        // Relies on `read_manifest` having set `dynamic` whenever `platforms` is absent;
        // dereferencing an empty optional is undefined.
        download = *manifest->dynamic;
    }

    Update update;
    update.current_version = context.current_version.text();
    update.version = manifest->version;
    // A date that cannot be formatted fails the check rather than being dropped.
    if (manifest->pub_date)
        update.date = TRY(format_rfc3339(*manifest->pub_date));
    update.notes = manifest->notes;
    update.download_url = std::move(download.url);
    update.signature = std::move(download.signature);
    update.raw = std::move(raw);
    update.target = target;
    update.platform_key = platform_key;
    update.bundle_path = std::move(bundle);
    update.executable_path = *context.executable_path;
    update.identifier = context.identifier;
    update.app_name = context.app_name;
    // Settings, headers and limits are stored by value, so the `Update` does not depend on the
    // arguments of this call.
    update.settings = settings;
    update.proxy = proxy;
    update.headers = std::move(headers);
    update.extra_ca_file = context.extra_ca_file;
    update.limits = context.limits;
    return std::optional<Update>(std::move(update));
}

// `ordered_json` keeps members in the order they are assigned, so the order of these statements is
// the order in the output.
std::string update_record(const Update& update, uint32_t rid) {
    ordered_json record;
    record["rid"] = rid;
    record["currentVersion"] = update.current_version;
    record["version"] = update.version.text();
    // A missing date or note is written as null, so the member is present either way.
    record["date"] = update.date ? ordered_json(*update.date) : ordered_json(nullptr);
    record["body"] = update.notes ? ordered_json(*update.notes) : ordered_json(nullptr);
    record["rawJson"] = ordered_json(update.raw);
    // An indent of -1 gives a single line, and the replace handler substitutes invalid UTF-8 where
    // the default one would throw.
    return record.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

} // namespace quorbel::updater
