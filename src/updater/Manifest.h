// The update manifest served by an endpoint, in its static (per platform) or dynamic form.
#pragma once

#include "base/Result.h"
#include "updater/DateTime.h"
#include "updater/SemVer.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorbel::updater {

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct Manifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    // Static form: the entries in document order. Dynamic form: none, and `dynamic` holds the download.
    std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
    std::optional<PlatformEntry> dynamic;
};

// The deepest nesting of arrays and objects in a JSON text, counted without parsing it (brackets inside
// strings do not count). Text that is not JSON gives some number; the parser rejects it afterwards.
std::size_t nesting_depth(std::string_view json_text);

// Members are read in document order and the first fault is reported with the JSON reader's words.
Result<Manifest> read_manifest(const nlohmann::ordered_json&);

} // namespace quorbel::updater
