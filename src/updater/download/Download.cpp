// The archive's download: its bytes, progress events and digest as they arrive, then its verification.
#include "updater/download/Download.h"

#include <algorithm>

#include "updater/download/Part.h"
#include "updater/verify/Minisign.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <sodium.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorbel::updater {

namespace {

// Archives larger than this are not reserved up front from a Content-Length alone.
constexpr uint64_t largest_reservation = uint64_t(8) << 30;
constexpr std::size_t hash_slice = 1 << 20;
// The HTTP client hands over at most one TLS record (16 KiB) at a time; one Progress event per record would
// be thousands of script evaluations in the page for an archive of a few dozen MB, each taking its share of
// the cores that the download needs. A Progress event covers the pieces received in this long: ten a second
// move a bar smoothly at any speed.
constexpr auto progress_interval = std::chrono::milliseconds(100);

// Hashes the bytes of a growing buffer, or of a growing file, on its own thread. The buffer may move while it
// grows; `moving` is held shared while a slice is hashed and exclusively while the buffer moves. A file is
// read back a slice at a time, so that a resumed part is hashed from its first byte.
class BackgroundHasher {
  public:
    BackgroundHasher(const ByteBuffer& buffer, std::shared_mutex& moving, int fd)
        : m_buffer(buffer), m_moving(moving), m_fd(fd) {
        // Picks the fastest BLAKE2b for this processor; without it libsodium runs its portable code.
        if (sodium_init() < 0)
            std::abort();
        crypto_generichash_init(&m_state, nullptr, 0, crypto_generichash_BYTES_MAX);
        if (m_fd >= 0)
            m_slice.resize(hash_slice);
        m_thread = std::thread([this] { run(); });
    }

    ~BackgroundHasher() {
        if (m_thread.joinable())
            stop();
    }

    // The writer has made the first `size` bytes available. The hasher is woken only for a whole slice: the
    // body comes in pieces of 16 KiB, and a wake-up for each cost more than hashing them.
    void published(std::size_t size) {
        m_available.store(size);
        if (m_waiting.load() && size >= m_wake_at.load()) {
            std::lock_guard lock(m_mutex);
            m_wake.notify_one();
        }
    }

    // None when the file could not be read back.
    std::optional<Digest> finish() {
        stop();
        if (m_failed)
            return std::nullopt;
        Digest digest;
        crypto_generichash_final(&m_state, digest.data(), digest.size());
        return digest;
    }

  private:
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void hash(std::size_t offset, std::size_t size) {
        if (m_fd < 0) {
            std::shared_lock lock(m_moving);
            crypto_generichash_update(&m_state, m_buffer.data() + offset, size);
            return;
        }
        while (size > 0 && !m_failed) {
            auto n = pread(m_fd, m_slice.data(), size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_failed = true;
                return;
            }
            crypto_generichash_update(&m_state, m_slice.data(), static_cast<std::size_t>(n));
            offset += static_cast<std::size_t>(n);
            size -= static_cast<std::size_t>(n);
        }
    }

    void run() {
        std::size_t hashed = 0;
        bool done = false;
        for (;;) {
            std::size_t available = m_available.load();
            if (available - hashed >= hash_slice || (done && available > hashed)) {
                std::size_t slice = std::min(available - hashed, hash_slice);
                hash(hashed, slice);
                hashed += slice;
                continue;
            }
            if (done)
                return;
            std::unique_lock lock(m_mutex);
            m_wake_at.store(hashed + hash_slice);
            m_waiting.store(true);
            m_wake.wait(lock, [&] { return m_available.load() >= hashed + hash_slice || m_done; });
            m_waiting.store(false);
            done = m_done;
        }
    }

    const ByteBuffer& m_buffer;
    std::shared_mutex& m_moving;
    int m_fd;
    std::vector<uint8_t> m_slice;
    bool m_failed = false;
    crypto_generichash_state m_state;
    std::atomic<std::size_t> m_available{0};
    std::atomic<std::size_t> m_wake_at{0};
    std::atomic<bool> m_waiting{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

// What a download may take: the archive limit, the manifest's promise and the metered agreement.
struct Bounds {
    uint64_t limit;                  // the archive limit
    std::optional<uint64_t> promise; // the manifest's `size`
    std::optional<uint64_t> agreed;  // on a metered connection, what the person agreed to
};

// What the listener was told over every request of one download: a download that starts again does not
// start its events again, and the bar never goes back.
struct Told {
    bool started = false;
    uint64_t reported = 0;
};

class ArchiveReceiver final : public ResponseHandler {
  public:
    // With a part, the body is written to its file after the bytes it keeps, which the request asked the
    // server to continue from.
    ArchiveReceiver(DownloadEvents& events, bool hash, Bounds bounds, Part* part, Told& told)
        : m_events(events), m_hash(hash), m_bounds(bounds), m_part(part), m_told(told),
          m_position(part ? part->kept : 0) {}

    std::optional<std::string> refusal; // why the body was not read to its end
    // The body would pass the bytes agreed to; then no refusal is set.
    bool over_agreement = false;
    // The part could not be written: the download goes on in memory.
    bool part_failed = false;
    // The answer to a request for the rest does not continue the part: it is asked for again whole.
    bool not_continued = false;

    bool on_head(const ResponseHead& head) override {
        m_head = head;
        uint64_t offset = 0;
        if (m_part && m_part->kept > 0) {
            if (head.status == 206) {
                // The rest must make the whole the record told of.
                if (!head.content_length ||
                    (m_part->record.total && m_part->kept + *head.content_length != *m_part->record.total)) {
                    not_continued = true;
                    return false;
                }
                offset = m_part->kept;
            } else if (head.status == 416) {
                not_continued = true;
                return false;
            } else if (head.status >= 200 && head.status < 300) {
                // The whole file (the server ignored the range, or the file changed): from its first byte.
                if (!restart_part(*m_part)) {
                    part_failed = true;
                    return false;
                }
                m_position = 0;
            }
        }
        if (head.status < 200 || head.status >= 300)
            return false;
        std::optional<uint64_t> whole;
        if (head.content_length)
            whole = offset + *head.content_length;
        m_whole = whole;
        if (whole && *whole > m_bounds.limit) {
            refusal = "the update archive announces " + std::to_string(*whole) +
                      " bytes, more than the limit of " + size_text(m_bounds.limit);
            return false;
        }
        if (whole && m_bounds.promise && *whole > *m_bounds.promise) {
            refusal = "the server announces " + std::to_string(*whole) +
                      " bytes, more than the manifest's size of " + std::to_string(*m_bounds.promise) +
                      " bytes";
            return false;
        }
        if (whole && m_bounds.agreed && *whole > *m_bounds.agreed) {
            over_agreement = true;
            return false;
        }
        if (m_part) {
            // Kept before any byte is written, so that a kill leaves a part its record vouches for.
            m_part->record.etag = head.etag;
            m_part->record.last_modified = head.last_modified;
            m_part->record.total = whole;
            if (!head.etag && !head.last_modified)
                // Nothing to ask the next attempt with: the part is still written, to keep memory small.
                unlink((m_part->folder / part_record_name).c_str());
            else
                (void)keep_part_record(*m_part);
        } else if (whole && *whole <= largest_reservation) {
            // Not fatal: without the reservation the buffer grows as the body arrives.
            m_buffer.reserve(static_cast<std::size_t>(*whole));
        }
        if (m_hash) {
            m_hasher.emplace(m_buffer, m_moving, m_part ? m_part->fd.get() : -1);
            m_hasher->published(static_cast<std::size_t>(m_position));
        }
        return true;
    }

    bool on_body(std::span<const uint8_t> piece) override {
        auto now = std::chrono::steady_clock::now();
        if (!m_told.started) {
            m_told.started = true;
            m_events.started(m_whole);
            // A resumed download's bar begins where the part ends.
            if (m_position > 0) {
                m_last_report = now;
                report_progress();
            }
        }
        auto size = m_position + piece.size();
        if (size > m_bounds.limit) {
            refusal = "the update archive is larger than " + size_text(m_bounds.limit);
            return false;
        }
        if (m_bounds.promise && size > *m_bounds.promise) {
            refusal = "the body is larger than the manifest's size of " + std::to_string(*m_bounds.promise) +
                      " bytes";
            return false;
        }
        if (m_bounds.agreed && size > *m_bounds.agreed) {
            over_agreement = true;
            return false;
        }
        if (m_part) {
            if (!write_piece(piece)) {
                part_failed = true;
                return false;
            }
        } else if (m_buffer.fits(piece.size())) {
            m_buffer.append(piece.data(), piece.size());
        } else {
            std::unique_lock lock(m_moving);
            if (!m_buffer.append(piece.data(), piece.size()))
                return false;
        }
        m_position = size;
        if (m_part)
            m_part->kept = m_position;
        // The first piece goes out at once (the last report is long ago): the bar moves as soon as bytes
        // come.
        if (now - m_last_report >= progress_interval) {
            m_last_report = now;
            report_progress();
        }
        if (m_hasher)
            m_hasher->published(static_cast<std::size_t>(m_position));
        return true;
    }

    // Reports the bytes received since the last Progress event, if any.
    void report_progress() {
        if (m_position > m_told.reported)
            m_events.progress(
                static_cast<std::size_t>(m_position - std::exchange(m_told.reported, m_position)));
    }

    std::optional<Digest> digest() { return m_hasher ? m_hasher->finish() : std::nullopt; }
    ByteBuffer take() { return std::move(m_buffer); }
    std::optional<uint64_t> announced() const { return m_whole; }
    uint64_t position() const { return m_position; }

  private:
    bool write_piece(std::span<const uint8_t> piece) {
        while (!piece.empty()) {
            auto n = pwrite(m_part->fd.get(), piece.data(), piece.size(), static_cast<off_t>(m_position));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            piece = piece.subspan(static_cast<std::size_t>(n));
            m_position += static_cast<uint64_t>(n);
            m_part->kept = m_position;
        }
        return true;
    }

    DownloadEvents& m_events;
    bool m_hash;
    Bounds m_bounds;
    Part* m_part;
    Told& m_told;
    uint64_t m_position;
    ResponseHead m_head;
    std::optional<uint64_t> m_whole;
    std::chrono::steady_clock::time_point m_last_report;
    ByteBuffer m_buffer;
    std::shared_mutex m_moving;
    std::optional<BackgroundHasher> m_hasher;
};

struct Fetched {
    ByteBuffer bytes;
    std::optional<Digest> digest;
    std::optional<ArchiveFile> file; // in place of `bytes`, when the download was written to its part
    bool resumed = false;            // it continued a part that an earlier attempt kept
};

// Which release a download is of, as its part's record names it.
PartRecord part_of(const Update& update, const Artifact& artifact) {
    return {update.offer.version.text(), update.offer.platform_key, artifact.url, {}, {}, {}, 0};
}

// The body of `artifact` over `route`, within the route's limits and the artifact's promised size, with the
// events of a download and, when any signature signs the digest, the digest computed as the bytes arrive. A
// body beyond the bytes agreed to on a metered connection is fetched only once the person agrees again. With
// `part`, the body goes to its file after the bytes it keeps; without it, or once it fails, into memory.
Result<Fetched> fetch(const Artifact& artifact, const Route& route, const DownloadOptions& options,
                      DownloadEvents& events, std::optional<Part> part, Told& told) {
    const auto& url = artifact.url;
    auto over = route;
    if (options.headers)
        over.headers = TRY(header_list(*options.headers));
    auto plain = request_over(over, url, "application/octet-stream");
    plain.timeout = options.timeout;
    plain.cancel = options.cancel;
    plain.minimum_rate = {route.limits.download_rate, route.limits.rate_window};
    auto was_cancelled = [&] { return options.cancel && options.cancel->load(); };

    // Only an "ED" signature signs the digest; a legacy "Ed" one signs the file itself.
    bool hash = std::ranges::any_of(artifact.signatures(), signature_uses_digest);
    Bounds bounds{route.limits.archive_bytes, artifact.size, options.agreed_bytes};
    bool resumed = false;
    if (hash && part && part->kept > 0 && part->record.total == part->kept && part->kept <= bounds.limit &&
        (!bounds.promise || part->kept <= *bounds.promise)) {
        // The whole file arrived before the last attempt ended: nothing is left to ask for.
        ByteBuffer none;
        std::shared_mutex unused;
        BackgroundHasher hasher(none, unused, part->fd.get());
        hasher.published(static_cast<std::size_t>(part->kept));
        events.started(part->kept);
        events.progress(static_cast<std::size_t>(part->kept));
        told = {true, part->kept};
        events.finished();
        if (auto digest = hasher.finish())
            return Fetched{{}, digest, ArchiveFile{std::move(part->fd), part->kept}, true};
        remove_part(part->folder);
        return failure("the downloaded file could not be read back from " + part->folder.string());
    }
    for (;;) {
        auto request = plain;
        if (part && part->kept > 0) {
            // If-Range: the rest only of the same file; a changed one comes whole.
            request.route.headers.emplace_back("Range", "bytes=" + std::to_string(part->kept) + "-");
            request.route.headers.emplace_back("If-Range", part->record.etag ? *part->record.etag
                                                                             : *part->record.last_modified);
            resumed = true;
        }
        ArchiveReceiver receiver(events, hash, bounds, part ? &*part : nullptr, told);
        auto head = http_get(request, receiver);
        if (receiver.part_failed && !was_cancelled()) {
            // A full disk or a part that cannot be kept: today's download in memory, from the first byte.
            receiver.digest();
            remove_part(part->folder);
            part.reset();
            resumed = false;
            continue;
        }
        if (receiver.not_continued && !was_cancelled()) {
            receiver.digest();
            if (!restart_part(*part)) {
                remove_part(part->folder);
                part.reset();
            }
            resumed = false;
            continue;
        }
        if (receiver.over_agreement && !was_cancelled()) {
            receiver.digest();
            auto real_size = receiver.announced();
            if (!options.ask_more)
                return failure(
                    "the update is a download of " +
                    (real_size ? std::to_string(*real_size) + " bytes, more than the "
                               : std::string("more than the ")) +
                    std::to_string(*bounds.agreed) +
                    " bytes agreed to on a metered connection, and nobody can be asked for more here");
            if (!options.ask_more(real_size))
                return failure(cancelled());
            bounds.agreed.reset();
            continue;
        }
        if (receiver.refusal && !was_cancelled()) {
            receiver.digest();
            // A part of a file that may not be taken is of no use to a later attempt.
            if (part)
                remove_part(part->folder);
            return failure("request or response body error for url (" + url + "): " + *receiver.refusal);
        }
        // A cut, a stall or a cancel keeps the part and its record for the next attempt.
        if (!head || was_cancelled()) {
            receiver.digest();
            return failure(was_cancelled() ? cancelled() : Error(head.error().text));
        }
        if (head->status < 200 || head->status >= 300)
            return failure("`Download request failed with status: " + status_text(head->status) + "`");
        receiver.report_progress();
        events.finished();
        auto digest = receiver.digest();
        if (!part)
            return Fetched{receiver.take(), digest, std::nullopt, false};
        if (!digest) {
            remove_part(part->folder);
            return failure("the downloaded file could not be read back from " + part->folder.string());
        }
        return Fetched{{}, digest, ArchiveFile{std::move(part->fd), receiver.position()}, resumed};
    }
}

// The part to write the download of `artifact` to: only when every signature signs the digest, which is
// computed as the bytes are written; a legacy signature needs the whole file in memory.
std::optional<Part> part_for(const Update& update, const Artifact& artifact, const DownloadOptions& options) {
    auto signatures = artifact.signatures();
    if (!options.part_folder || signatures.empty() || !std::ranges::all_of(signatures, signature_uses_digest))
        return std::nullopt;
    return open_part(*options.part_folder, part_of(update, artifact), options.now());
}

// Fetches `artifact` and verifies it: from a file when it was written to one (a resumed part that does not
// verify is fetched once more from its first byte), else from memory.
template <typename Verified, typename FromFile, typename FromMemory>
Result<Verified> fetch_verified(const Update& update, const Artifact& artifact,
                                const DownloadOptions& options, DownloadEvents& events, FromFile from_file,
                                FromMemory from_memory) {
    Told told;
    for (bool again = false;; again = true) {
        auto fetched =
            TRY(fetch(artifact, update.route, options, events, part_for(update, artifact, options), told));
        if (!fetched.file)
            return from_memory(std::move(fetched.bytes), fetched.digest ? &*fetched.digest : nullptr);
        auto verified = from_file(std::move(*fetched.file), *fetched.digest);
        if (verified)
            return verified;
        remove_part(*options.part_folder);
        if (!fetched.resumed || again)
            return verified;
    }
}

} // namespace

std::optional<uint64_t> announced_size(const std::string& url, const Route& route,
                                       const std::atomic<bool>* cancel) {
    class HeadOnly final : public ResponseHandler {
      public:
        std::optional<ResponseHead> head;
        bool on_head(const ResponseHead& got) override {
            head = got;
            return false;
        }
        bool on_body(std::span<const uint8_t>) override { return false; }
    } handler;
    auto request = request_over(route, url, "application/octet-stream");
    request.cancel = cancel;
    request.deadline = route.limits.check_total;
    http_get(request, handler);
    if (!handler.head || handler.head->status < 200 || handler.head->status >= 300)
        return std::nullopt;
    return handler.head->content_length;
}

Result<VerifiedArchive> download_update(const Update& update, const Trust& trust,
                                        const DownloadOptions& options, DownloadEvents& events) {
    return fetch_verified<VerifiedArchive>(
        update, update.offer.archive, options, events,
        [&](ArchiveFile file, const Digest& digest) {
            return verify_archive_file(std::move(file), digest, update.offer, trust);
        },
        [&](ByteBuffer bytes, const Digest* digest) {
            return verify_archive(std::move(bytes), digest, update.offer, trust);
        });
}

Result<VerifiedDelta> download_delta(const Update& update, const Trust& trust, const DownloadOptions& options,
                                     DownloadEvents& events) {
    if (!update.offer.delta)
        return failure("the server offers no delta from " + update.offer.current_version);
    return fetch_verified<VerifiedDelta>(
        update, *update.offer.delta, options, events,
        [&](ArchiveFile file, const Digest& digest) {
            return verify_delta_file(std::move(file), digest, update.offer, trust);
        },
        [&](ByteBuffer bytes, const Digest* digest) {
            return verify_delta(std::move(bytes), digest, update.offer, trust);
        });
}

} // namespace quorbel::updater
