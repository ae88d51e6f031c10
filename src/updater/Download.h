// Downloading the update archive with progress events, and its signature check.
#pragma once

#include "base/Result.h"
#include "updater/Buffer.h"
#include "updater/Check.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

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

// Checks each pair; repeated names are kept, so every value is sent.
Result<HeaderList> header_list(const HeaderList& pairs);

// A verified archive whose trusted comment reads "<app name> <version> <platform key>", as tools/release
// signs it, must be the version and platform the manifest offers it as: a server without the key could
// otherwise label an old release as new (a rollback) or hand out another platform's. Comments of any other
// form pass.
Result<> check_signed_release(std::string_view trusted_comment, const Update&);

// Fetches the archive and verifies it against the update's signature and public key; the archive comes back
// only when it verified. For an "ED" signature the digest is computed on a second thread while the body
// arrives, so verification after the last byte costs almost nothing.
Result<ByteBuffer> download_update(const Update&, const DownloadOptions&, DownloadEvents&);

} // namespace quorbel::updater
