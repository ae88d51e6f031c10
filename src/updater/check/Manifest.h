// The update manifest served by an endpoint, in its static (per platform) or dynamic form.
#pragma once

#include "base/Result.h"
#include "updater/check/DateTime.h"
#include "updater/check/Rollout.h"
#include "updater/check/SemVer.h"
#include "updater/transport/Limits.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorbel::updater {

// Signatures of one archive that a manifest lists at most: each costs a check, and one per signing key is
// all a publisher needs.
inline constexpr std::size_t max_signatures = 8;

// A file the manifest offers, the release's archive or a delta: where it lies and what vouches for it.
struct Artifact {
    std::string url;
    std::string signature;
    // "signatures": the same file signed with other keys (a key rotation, a backup key). Anything but a list
    // of strings is ignored, as older clients ignore the member; strings beyond `max_signatures` in all too.
    std::vector<std::string> more_signatures;
    // "size": the file's bytes, when the release tool wrote it (what a metered connection is asked about);
    // anything but a non-negative integer is ignored.
    std::optional<uint64_t> size;

    // `signature`, then `more_signatures`.
    std::vector<std::string> signatures() const;
};

// Deltas that a platform entry lists at most; the rest are ignored.
inline constexpr std::size_t max_deltas = 64;

struct PlatformEntry {
    Artifact archive;
    // "unpackedSize": the bytes the unpacked bundle takes, when the release tool wrote it; anything but a
    // non-negative integer is ignored, as older clients ignore the member.
    std::optional<uint64_t> unpacked_size;
    // "deltas": from the version each applies to, smaller than the archive and only for copies running that
    // release. An entry that is not a delta's object is ignored, as older clients ignore the whole member:
    // the full archive is always there.
    std::vector<std::pair<std::string, Artifact>> deltas;
};

// Entries of "withdrawn" that a manifest lists at most: one per release a publisher took back.
inline constexpr std::size_t max_withdrawals = 64;
inline constexpr std::size_t max_withdrawal_reason_bytes = 1024;

// One release of "withdrawn": copies running `version` are asked to go back to `to`, the release whose
// entries `platforms` are (in the manifest's own form).
struct Withdrawal {
    Version version;
    Version to;
    std::string reason;
    std::vector<std::pair<std::string, PlatformEntry>> platforms;
};

struct Manifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    // Static form: the entries in document order. Dynamic form: none, and `dynamic` holds the download.
    std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
    std::optional<PlatformEntry> dynamic;
    // "critical": true marks a release that every copy should take at once.
    bool critical = false;
    // "rollout": absent for a release open to every copy; a malformed member is kept as its error, since it
    // holds the release back rather than failing the check.
    std::optional<Result<Rollout>> rollout;
    // "sequence" and "expires": what a signed manifest must carry (an unsigned one is read without them), so
    // a malformed member is kept as its error.
    std::optional<Result<uint64_t>> sequence;
    std::optional<Result<DateTime>> expires;
    // "withdrawn": acted on only in a signed manifest, so a malformed member is kept as its error.
    std::optional<Result<std::vector<Withdrawal>>> withdrawn;
};

// Why an endpoint's body is not read as a manifest at all.
enum class BodyFault {
    TooDeep,       // nests arrays and objects deeper than the limit; refused unparsed
    TooManyValues, // holds more values than the limit; refused unparsed
    NotJson,
};

// An endpoint's body read as the check reads it: the manifest (or why it is not one) and the document as
// received, whose members the page gets in byte order (null when it is not a manifest).
struct ReceivedManifest {
    Result<Manifest> manifest;
    nlohmann::json raw;
};

// Copying and writing a parsed value recurse once per level, and every value costs memory out of proportion
// to its bytes: a body nested deeper than the limits' depth, or holding more values than they allow, is
// refused before it is parsed.
tl::expected<ReceivedManifest, BodyFault> read_manifest_body(std::string_view body, const Limits&);

// The values of a JSON text: the document, every member's value and every element, counted without parsing
// (keys are not values). For a text that is not JSON the count means nothing; the parser refuses it anyway.
std::size_t count_json_values(std::string_view text);

// Members are read in document order and the first fault is reported with the JSON reader's words. A version
// longer than the limits' `version_bytes` is refused.
Result<Manifest> read_manifest(const nlohmann::ordered_json&, const Limits& = {});

} // namespace quorbel::updater
