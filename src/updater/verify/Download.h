// Downloading the update archive with progress events, and its signature check: what comes back is verified.
#pragma once

#include "base/Result.h"
#include "updater/check/Check.h"
#include "updater/verify/Verified.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quorbel::updater {

class DownloadEvents {
  public:
    virtual ~DownloadEvents() = default;
    virtual void started(std::optional<uint64_t> content_length) = 0;
    // The bytes received since the last call: the first piece, then what each 100 ms brought, then the rest.
    virtual void progress(std::size_t chunk_length) = 0;
    virtual void finished() = 0;
};

struct DownloadOptions {
    std::optional<HeaderList> headers; // replaces the check's headers
    std::optional<std::chrono::milliseconds> timeout;
    // Set from another thread to stop the download at once; it then fails with `cancelled_text`.
    const std::atomic<bool>* cancel = nullptr;
};

// Where the archive lies, how its server is reached, and what its signature must vouch for.
struct DownloadPlan {
    std::string url;
    Route route;
    SignedRelease release;
};

// The plan for an offer that the check found over `route`: the archive must verify with one of its signatures
// and one of the keys `pubkeys` (the settings' trusted keys).
DownloadPlan download_plan(const Offer&, const Route&, std::vector<std::string> pubkeys,
                           std::string app_name);

// Where a delta from the running release lies, and what its signature must vouch for.
struct DeltaPlan {
    std::string url;
    Route route;
    SignedDelta delta;
};

// The plan for the offer's delta from the running release, when the manifest offers one.
std::optional<DeltaPlan> delta_plan(const Offer&, const Route&, std::vector<std::string> pubkeys,
                                    std::string app_name);

// The length that the server announces for `url`, asked as a download would ask but ending after the
// response's head; none when the server does not say or cannot be reached.
std::optional<uint64_t> announced_size(const std::string& url, const Route&, const std::atomic<bool>* cancel);

// Fetches a delta as download_update fetches an archive (the same limits, events and cancelling) and verifies
// its signature and trusted comment.
Result<VerifiedDelta> download_delta(const DeltaPlan&, const DownloadOptions&, DownloadEvents&);

// Fetches the archive and verifies it against the update's signature and public key; the archive comes back
// only when it verified. For an "ED" signature the digest is computed on a second thread while the body
// arrives, so verification after the last byte costs almost nothing.
Result<VerifiedArchive> download_update(const DownloadPlan&, const DownloadOptions&, DownloadEvents&);

} // namespace quorbel::updater
