// The update check: asks the endpoints for the manifest and decides whether a newer version is published.
#pragma once

#include "base/Result.h"
#include "updater/Bundle.h"
#include "updater/Http.h"
#include "updater/SemVer.h"
#include "updater/Settings.h"
#include "updater/Url.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel::updater {

// The target and processor this program was built for.
std::string_view build_target();
std::string_view build_arch();

struct CheckOptions {
    HeaderList headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    std::optional<std::string> target; // replaces the target and the platform key
    // Set from another thread to end the check at once; it then fails with `cancelled_text`.
    const std::atomic<bool>* cancel = nullptr;
};

// A check or download stopped by the user or by the application's end: not a failure worth reporting.
inline constexpr std::string_view cancelled_text = "the update was cancelled";

// What the check takes from the running program.
struct CheckContext {
    Version current_version;
    Result<std::string> executable_path = failure("unknown"); // the system's error text when unknown
    std::optional<std::string> extra_ca_file;
    std::string identifier; // the application's, which a bundle must name to be replaced
    std::string app_name;
    Limits limits;
};

// A published newer version: what the download and the installation need.
struct Update {
    std::string current_version;
    Version version;
    std::optional<std::string> date; // written back as RFC 3339
    std::optional<std::string> notes;
    std::string download_url;
    std::string signature;
    nlohmann::json raw; // the manifest as received; members come out in byte order
    std::string target;
    std::string platform_key; // the key the download was looked up under
    std::filesystem::path bundle_path;
    std::filesystem::path executable_path;
    std::string identifier;
    std::string app_name;
    Settings settings;
    std::optional<std::string> proxy;
    HeaderList headers; // as the caller gave them
    std::optional<std::string> extra_ca_file;
    Limits limits;

    BundleTarget install_target() const { return {bundle_path, executable_path, identifier, app_name}; }
};

// The directory an installation replaces: the ".app" above Contents/MacOS, else the executable's folder.
Result<std::filesystem::path> bundle_path_of(const std::string& executable);

// Sets the pairs in order; a later name equal ignoring case replaces an earlier one.
Result<HeaderList> merge_headers(const HeaderList&);

// Null when no newer version is published (or an endpoint answered 204).
Result<std::optional<Update>> check_for_update(const Settings&, const CheckOptions&, const CheckContext&);

// The record the page receives, members in their fixed order.
std::string update_record(const Update&, uint32_t rid);

} // namespace quorbel::updater
