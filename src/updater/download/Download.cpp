// The archive's download: its bytes, progress events and digest as they arrive, then its verification.
#include "updater/download/Download.h"

#include <algorithm>

#include "updater/verify/Minisign.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <sodium.h>
#include <thread>
#include <utility>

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

// Hashes the bytes of a growing buffer on its own thread. The buffer may move while it grows; `moving` is
// held shared while a slice is hashed and exclusively while the buffer moves.
class BackgroundHasher {
  public:
    BackgroundHasher(const ByteBuffer& buffer, std::shared_mutex& moving)
        : m_buffer(buffer), m_moving(moving) {
        // Picks the fastest BLAKE2b for this processor; without it libsodium runs its portable code.
        if (sodium_init() < 0)
            std::abort();
        crypto_generichash_init(&m_state, nullptr, 0, crypto_generichash_BYTES_MAX);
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

    Digest finish() {
        stop();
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

    void run() {
        std::size_t hashed = 0;
        bool done = false;
        for (;;) {
            std::size_t available = m_available.load();
            if (available - hashed >= hash_slice || (done && available > hashed)) {
                std::size_t slice = std::min(available - hashed, hash_slice);
                std::shared_lock lock(m_moving);
                crypto_generichash_update(&m_state, m_buffer.data() + hashed, slice);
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

class ArchiveReceiver final : public ResponseHandler {
  public:
    ArchiveReceiver(DownloadEvents& events, bool hash, Bounds bounds)
        : m_events(events), m_hash(hash), m_bounds(bounds) {}

    std::optional<std::string> refusal; // why the body was not read to its end
    // The body would pass the bytes agreed to; then no refusal is set.
    bool over_agreement = false;

    bool on_head(const ResponseHead& head) override {
        m_head = head;
        if (head.status < 200 || head.status >= 300)
            return false;
        if (head.content_length && *head.content_length > m_bounds.limit) {
            refusal = "the update archive announces " + std::to_string(*head.content_length) +
                      " bytes, more than the limit of " + size_text(m_bounds.limit);
            return false;
        }
        if (head.content_length && m_bounds.promise && *head.content_length > *m_bounds.promise) {
            refusal = "the server announces " + std::to_string(*head.content_length) +
                      " bytes, more than the manifest's size of " + std::to_string(*m_bounds.promise) +
                      " bytes";
            return false;
        }
        if (head.content_length && m_bounds.agreed && *head.content_length > *m_bounds.agreed) {
            over_agreement = true;
            return false;
        }
        if (head.content_length && *head.content_length <= largest_reservation)
            // Not fatal: without the reservation the buffer grows as the body arrives.
            m_buffer.reserve(static_cast<std::size_t>(*head.content_length));
        if (m_hash)
            m_hasher.emplace(m_buffer, m_moving);
        return true;
    }

    bool on_body(std::span<const uint8_t> piece) override {
        auto now = std::chrono::steady_clock::now();
        if (!m_started) {
            m_started = true;
            m_events.started(m_head.content_length);
        }
        auto size = m_buffer.size() + piece.size();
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
        m_unreported += piece.size();
        // The first piece goes out at once (the last report is long ago): the bar moves as soon as bytes
        // come.
        if (now - m_last_report >= progress_interval) {
            m_last_report = now;
            report_progress();
        }
        if (m_buffer.fits(piece.size())) {
            m_buffer.append(piece.data(), piece.size());
        } else {
            std::unique_lock lock(m_moving);
            if (!m_buffer.append(piece.data(), piece.size()))
                return false;
        }
        if (m_hasher)
            m_hasher->published(m_buffer.size());
        return true;
    }

    // Reports the bytes received since the last Progress event, if any.
    void report_progress() {
        if (m_unreported > 0)
            m_events.progress(std::exchange(m_unreported, 0));
    }

    std::optional<Digest> digest() {
        return m_hasher ? std::optional<Digest>(m_hasher->finish()) : std::nullopt;
    }
    ByteBuffer take() { return std::move(m_buffer); }
    std::optional<uint64_t> announced() const { return m_head.content_length; }

  private:
    DownloadEvents& m_events;
    bool m_hash;
    Bounds m_bounds;
    ResponseHead m_head;
    bool m_started = false;
    std::size_t m_unreported = 0;
    std::chrono::steady_clock::time_point m_last_report;
    ByteBuffer m_buffer;
    std::shared_mutex m_moving;
    std::optional<BackgroundHasher> m_hasher;
};

struct Fetched {
    ByteBuffer bytes;
    std::optional<Digest> digest;
};

// The body of `artifact` over `route`, within the route's limits and the artifact's promised size, with the
// events of a download and, when any signature signs the digest, the digest computed as the bytes arrive. A
// body beyond the bytes agreed to on a metered connection is fetched only once the person agrees again.
Result<Fetched> fetch(const Artifact& artifact, const Route& route, const DownloadOptions& options,
                      DownloadEvents& events) {
    const auto& url = artifact.url;
    auto over = route;
    if (options.headers)
        over.headers = TRY(header_list(*options.headers));
    auto request = request_over(over, url, "application/octet-stream");
    request.timeout = options.timeout;
    request.cancel = options.cancel;
    request.minimum_rate = {route.limits.download_rate, route.limits.rate_window};
    auto was_cancelled = [&] { return options.cancel && options.cancel->load(); };

    // Only an "ED" signature signs the digest; a legacy "Ed" one signs the file itself.
    bool hash = std::ranges::any_of(artifact.signatures(), signature_uses_digest);
    Bounds bounds{route.limits.archive_bytes, artifact.size, options.agreed_bytes};
    for (;;) {
        ArchiveReceiver receiver(events, hash, bounds);
        auto head = http_get(request, receiver);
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
            return failure("request or response body error for url (" + url + "): " + *receiver.refusal);
        }
        if (!head || was_cancelled()) {
            receiver.digest();
            return failure(was_cancelled() ? cancelled() : Error(head.error().text));
        }
        if (head->status < 200 || head->status >= 300)
            return failure("`Download request failed with status: " + status_text(head->status) + "`");
        receiver.report_progress();
        events.finished();
        auto digest = receiver.digest();
        return Fetched{receiver.take(), digest};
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
    const auto& archive = update.offer.archive;
    auto fetched = TRY(fetch(archive, update.route, options, events));
    return verify_archive(std::move(fetched.bytes), fetched.digest ? &*fetched.digest : nullptr, update.offer,
                          trust);
}

Result<VerifiedDelta> download_delta(const Update& update, const Trust& trust, const DownloadOptions& options,
                                     DownloadEvents& events) {
    if (!update.offer.delta)
        return failure("the server offers no delta from " + update.offer.current_version);
    const auto& delta = *update.offer.delta;
    auto fetched = TRY(fetch(delta, update.route, options, events));
    return verify_delta(std::move(fetched.bytes), fetched.digest ? &*fetched.digest : nullptr, update.offer,
                        trust);
}

} // namespace quorbel::updater
