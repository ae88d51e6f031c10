// The update manifest served by an endpoint, in its static (per platform) or dynamic form.
#pragma once

#include "base/Result.h"
#include "updater/check/DateTime.h"
#include "updater/check/SemVer.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorbel::updater {

struct PlatformEntry {
    std::string url;
    std::string signature;
    // "unpackedSize": the bytes the unpacked bundle takes, when the release tool wrote it; anything but a
    // non-negative integer is ignored, as older clients ignore the member.
    std::optional<uint64_t> unpacked_size;
};

struct Manifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    // Static form: the entries in document order. Dynamic form: none, and `dynamic` holds the download.
    std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
    std::optional<PlatformEntry> dynamic;
};

// Why an endpoint's body is not read as a manifest at all.
enum class BodyFault {
    TooDeep, // nests arrays and objects deeper than the limit; refused unparsed
    NotJson,
};

// An endpoint's body read as the check reads it: the manifest (or why it is not one) and the document as
// received, whose members the page gets in byte order.
struct ReceivedManifest {
    Result<Manifest> manifest;
    nlohmann::json raw;
};

// Copying and writing a parsed value recurse once per level, so a body nested deeper than `depth_limit` is
// refused before it is parsed.
tl::expected<ReceivedManifest, BodyFault> read_manifest_body(std::string_view body, unsigned depth_limit);

// Members are read in document order and the first fault is reported with the JSON reader's words.
Result<Manifest> read_manifest(const nlohmann::ordered_json&);

} // namespace quorbel::updater
