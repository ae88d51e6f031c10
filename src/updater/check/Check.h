// The update check: asks the endpoints for the manifest and decides whether a newer version is published.
#pragma once

#include "base/Result.h"
#include "updater/check/Manifest.h"
#include "updater/check/Pace.h"
#include "updater/check/SemVer.h"
#include "updater/check/Settings.h"
#include "updater/check/SignedManifest.h"
#include "updater/transport/Http.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

// The target and processor this program was built for.
std::string_view build_target();
std::string_view build_arch();

struct CheckOptions {
    HeaderList headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    std::optional<std::string> target; // replaces the target and the platform key
    // Set from another thread to end the check at once; it then fails with `cancelled()`.
    const std::atomic<bool>* cancel = nullptr;
    // A check the user asked for takes a release that a staged rollout has not reached this copy with yet.
    bool user_asked = false;
};

// A check or download stopped by the user or by the application's end: not a failure worth reporting.
inline constexpr std::string_view cancelled_text = "the update was cancelled";
inline Error cancelled() {
    return Error(std::string(cancelled_text), ErrorKind::Cancelled);
}

// Where this copy stands in a staged rollout. Asked only when a manifest has one.
struct RolloutPlace {
    // The copy's bucket, 0 to rollout_buckets - 1. Unset, the copy is the last one a rollout reaches.
    std::function<uint32_t()> bucket;
};

// The last manifest an endpoint gave with a validator (ETag, Last-Modified): a later check asks that endpoint
// whether it changed (If-None-Match, If-Modified-Since), and a 304 means these bytes, which are read as if
// the endpoint had sent them again.
struct KeptManifest {
    std::string url; // the endpoint as it was asked, its placeholders filled in
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::string body; // as the check read it: decoded, at most the manifest's size limit
    bool operator==(const KeptManifest&) const = default;
};

// Where the kept manifest lives between checks. Unset functions keep nothing.
struct ManifestMemory {
    std::function<std::optional<KeptManifest>()> recall;
    std::function<void(const KeptManifest&)> keep;
    std::function<void()> forget;
};

// Where the record of the signed manifests this copy accepted lives. Unset functions remember nothing. `keep`
// is given the sequence of a signed manifest just accepted, which the record keeps only when it is higher.
struct TrustMemory {
    std::function<TrustRecord()> recall;
    std::function<void(uint64_t sequence)> keep;
};

// A signed manifest's word that the running release was withdrawn: the release to go back to and, when the
// manifest lists one for this platform, where its archive lies (installed although its version is lower: its
// own signature and release file must still name it).
struct GoBackOffer {
    std::string from; // the running version
    Version to;
    std::string reason;
    std::optional<Artifact> archive;
    std::optional<uint64_t> unpacked_size;
    std::string target;
    std::string platform_key;
    Route route; // the check's, which the download takes too
};

// What the check takes from the running program.
struct CheckContext {
    Version current_version;
    std::optional<std::string> extra_ca_file;
    Limits limits;
    RolloutPlace rollout;
    // The desktop's proxies for a URL (the platform's answer); unset, only the environment's count.
    ProxyLookup proxies_for;
    ManifestMemory manifests;
    // The wall clock of the check's decisions: a staged rollout's schedule, when an endpoint may be asked.
    std::function<WallTime()> now = [] { return std::chrono::system_clock::now(); };
    // What each endpoint said of when to ask it again; unset, every endpoint is asked at every check.
    EndpointPace* pace = nullptr;
    // Named in what the check says when every endpoint waits, and when an expired manifest offers nothing.
    std::string app_name;
    TrustMemory trust;
    // Checks a signed manifest's signatures; unset, none holds.
    ManifestVouch vouch;
    // Told when a signed manifest, by the primary key and not expired, withdraws the running release and
    // offers nothing newer; the check then finds no update. Unset, a withdrawal is not acted on.
    std::function<void(const GoBackOffer&)> withdrawn;
};

// What the manifest offers: a published newer version and where its archive lies.
struct Offer {
    std::string current_version;
    Version version;
    std::optional<std::string> date; // written back as RFC 3339
    std::optional<std::string> notes;
    Artifact archive;
    bool critical = false;
    nlohmann::json raw; // the manifest as received; members come out in byte order
    std::string target;
    std::string platform_key; // the key the download was looked up under
    std::optional<uint64_t> unpacked_size;
    // The manifest's delta from the running version, when it lists one.
    std::optional<Artifact> delta;
};

// What a check found: the offer, and the route to its server that the download takes too.
struct Update {
    Offer offer;
    Route route;
};

// The check as the options, settings and context make it, before anything is sent.
struct CheckPlan {
    Route route; // its headers merged, without the Accept header the check adds
    std::string target;
    std::string platform_key;
};

// The first step of a check: reads the options (headers, proxy, target) and fails without endpoints.
Result<CheckPlan> plan_check(const Settings&, const CheckOptions&, const CheckContext&);

// Null when no newer version is published (or an endpoint answered 204). A signed manifest that has expired
// may still offer a newer release; when it offers nothing the check cannot tell whether this copy is up to
// date: it says so on standard error and fails with ErrorKind::Stale (expired_answer_text), which is no
// fault.
Result<std::optional<Update>> check_for_update(const Settings&, const CheckOptions&, const CheckContext&);
Result<std::optional<Update>> check_for_update(const Settings&, const CheckPlan&, const CheckOptions&,
                                               const CheckContext&);

// The record the page receives, members in their fixed order (rid, currentVersion, version, date, body,
// rawJson); the members of `more` (an object) come after the manifest.
std::string update_record(const Offer&, uint32_t rid, const nlohmann::ordered_json& more = {});

} // namespace quorbel::updater
