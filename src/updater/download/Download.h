// Downloading an update's archive or delta with progress events, and its signature check: what comes back is
// verified.
#pragma once

#include "base/Result.h"
#include "updater/check/Check.h"
#include "updater/verify/Verified.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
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

// A download nobody watches: one in the background, or one that only a progress window shows.
class NoDownloadEvents final : public DownloadEvents {
  public:
    void started(std::optional<uint64_t>) override {}
    void progress(std::size_t) override {}
    void finished() override {}
};

struct DownloadOptions {
    std::optional<HeaderList> headers; // replaces the check's headers
    std::optional<std::chrono::milliseconds> timeout;
    // Set from another thread to stop the download at once; it then fails with `cancelled()`.
    const std::atomic<bool>* cancel = nullptr;
    // On a metered connection, the bytes the person agreed to fetch. A server that announces more, or a body
    // that would pass them, is cut before the excess, and `ask_more` is asked with the real size (the
    // server's announced length; none when it announces none): true fetches the file again to its end,
    // false ends the download as cancelled. Without `ask_more` the download fails. Unset: no such bound.
    std::optional<uint64_t> agreed_bytes;
    std::function<bool(std::optional<uint64_t> real_size)> ask_more;
};

// The length that the server announces for `url`, asked as a download would ask but ending after the
// response's head; none when the server does not say or cannot be reached.
std::optional<uint64_t> announced_size(const std::string& url, const Route&, const std::atomic<bool>* cancel);

// Fetches the update's archive over the route its check took and verifies it against the offer's signatures
// and `trust`; the archive comes back only when it verified. The manifest's `size` is a promise: a server
// that announces more, or a body that passes it, stops the download at once. For an "ED" signature the digest
// is computed on a second thread while the body arrives, so verification after the last byte costs almost
// nothing.
Result<VerifiedArchive> download_update(const Update&, const Trust&, const DownloadOptions&, DownloadEvents&);

// Fetches the offer's delta from the running release as download_update fetches an archive (the same
// limits, events and cancelling) and verifies its signature and trusted comment.
Result<VerifiedDelta> download_delta(const Update&, const Trust&, const DownloadOptions&, DownloadEvents&);

} // namespace quorbel::updater
