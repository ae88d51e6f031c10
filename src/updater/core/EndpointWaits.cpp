// The endpoint-waits file: read, changed for one endpoint, written whole.
#include "updater/core/EndpointWaits.h"

#include "base/Notice.h"
#include "base/RegularFile.h"
#include "updater/core/DataFile.h"

#include <algorithm>
#include <sodium.h>
#include <utility>

namespace quorbel::updater {

namespace fs = std::filesystem;

namespace {

// Far more than the records of every endpoint a configuration names; anything longer is damaged.
constexpr std::size_t endpoint_waits_file_limit = 64 * 1024;

// Dividing a 32-bit draw by 2^32 gives a value from 0 up to but not including 1: 2147483648
// becomes 0.5, which is also the answer when libsodium cannot start.
double system_random() {
    if (sodium_init() < 0)
        return 0.5;
    return randombytes_random() / 4294967296.0;
}

} // namespace

EndpointWaitsFile::EndpointWaitsFile(std::optional<fs::path> folder, std::vector<std::string> endpoints,
                                     std::function<double()> random)
    : m_folder(std::move(folder)), m_endpoints(std::move(endpoints)),
      m_random(random ? std::move(random) : system_random) {}

// A missing, overlong or unparsable file reads as no waits at all, so damage costs only the memory
// of them. Both callers hold m_mutex.
std::vector<EndpointWait> EndpointWaitsFile::read() const {
    if (!m_folder)
        return {};
    auto text = read_small_file(*m_folder / endpoint_waits_file_name, endpoint_waits_file_limit);
    if (!text)
        return {};
    return parse_endpoint_waits(*text).value_or(std::vector<EndpointWait>{});
}

void EndpointWaitsFile::keep(const std::vector<EndpointWait>& waits) {
    std::vector<EndpointWait> kept;
    // Records of endpoints the settings no longer name are dropped at each write.
    for (const auto& wait : waits) {
        if (std::ranges::find(m_endpoints, wait.endpoint) != m_endpoints.end())
            kept.push_back(wait);
    }
    if (m_folder && keep_data_file(*m_folder, endpoint_waits_file_name, endpoint_waits_text(kept)))
        return;
    // The exchange returns the old flag, so only the first failed write of this object is told.
    // Dereferencing m_folder relies on both callers having returned early without one.
    if (!std::exchange(m_told_unkept, true)) {
        notice("update check", (*m_folder / endpoint_waits_file_name).string() +
                                   " could not be written: this copy does not remember when the update "
                                   "server asked it to wait");
    }
}

std::optional<Deferral> EndpointWaitsFile::deferral(const std::string& endpoint, WallTime now) {
    std::lock_guard lock(m_mutex);
    if (!m_folder)
        return std::nullopt;
    auto waits = read();
    auto wait = std::ranges::find(waits, endpoint, &EndpointWait::endpoint);
    if (wait == waits.end())
        return std::nullopt;
    // The record is passed in place, within `waits`, so that writing the whole list back carries
    // its change.
    bool moved = false;
    auto deferral = deferral_of(*wait, now, moved);
    // The clock went back: the record follows it, so that the next check need not.
    if (moved)
        keep(waits);
    return deferral;
}

// One lock spans the read, the change and the write: otherwise two checks at once could each write
// back a list lacking the other's record.
void EndpointWaitsFile::heard(const std::string& endpoint, const ServerWord& word, WallTime now) {
    std::lock_guard lock(m_mutex);
    if (!m_folder || word.kind == ServerWord::Kind::Nothing)
        return;
    auto waits = read();
    auto found = std::ranges::find(waits, endpoint, &EndpointWait::endpoint);
    // Nothing to forget, as after nearly every check: only a read.
    if (found == waits.end() && word.kind == ServerWord::Kind::Answered)
        return;
    // The old record leaves the list before the new one is made, so an empty result from
    // after_word forgets the endpoint.
    std::optional<EndpointWait> before;
    if (found != waits.end()) {
        before = std::move(*found);
        waits.erase(found);
    }
    // The changed record goes to the front: with A and B kept, a word from B leaves B, A.
    if (auto after = after_word(std::move(before), endpoint, word, now, m_random()))
        waits.insert(waits.begin(), std::move(*after));
    keep(waits);
}

} // namespace quorbel::updater
