// Downloading an update's archive or delta with progress events, and its signature check: what comes back is
// verified.
#pragma once

#include "base/Result.h"
#include "updater/check/Check.h"
#include "updater/verify/Verified.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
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
    // This copy's cache folder for downloads (part_folder): an archive or delta whose every signature signs
    // its digest is written there as it arrives, verified from there, and kept when the download is cut, so
    // that the next attempt for the same release asks only for the rest. Unset, or when no part can be kept
    // there, the download is held in memory.
    std::optional<std::filesystem::path> part_folder;
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
};

// The length that the server announces for `url`, asked as a download would ask but ending after the
// response's head; none when the server does not say or cannot be reached.
std::optional<uint64_t> announced_size(const std::string& url, const Route&, const std::atomic<bool>* cancel);

// Fetches the update's archive over the route its check took and verifies it against the offer's signatures
// and `trust`; the archive comes back only when it verified. With a part folder, a part kept there for the
// same release is continued (Range, If-Range with the server's validator) and the whole verified; a server
// that sends the whole file instead, a part that does not continue, or a whole that does not verify starts
// the download again from its first byte, once. A part that cannot be written falls back to memory. The
// manifest's `size` is a promise: a server that announces more, or a body that passes it, stops the download
// at once. For an "ED" signature the digest is computed on a second thread while the body arrives, so
// verification after the last byte costs almost nothing.
Result<VerifiedArchive> download_update(const Update&, const Trust&, const DownloadOptions&, DownloadEvents&);

// Fetches the offer's delta from the running release as download_update fetches an archive (the same
// limits, events and cancelling) and verifies its signature and trusted comment.
Result<VerifiedDelta> download_delta(const Update&, const Trust&, const DownloadOptions&, DownloadEvents&);

} // namespace quorbel::updater
