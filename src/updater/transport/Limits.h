// Bounds that keep a hostile or broken update server from crashing the program or pinning a worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorbel::updater {

struct Limits {
    // A manifest is a few hundred bytes; anything near this is not one.
    uint64_t manifest_bytes = uint64_t(4) << 20;
    // Arrays and objects inside each other; a manifest needs three.
    unsigned manifest_depth = 64;
    // Values in the manifest (the document, every member's value, every element); a manifest with a platform
    // entry for every target there is holds about a hundred. Parsed, a value costs a hundred bytes and more,
    // so this, not the size, bounds the check's memory (4 MiB of tiny members would hold over 200 MB), and
    // the time to read an object grows with the square of its members (5000 take a tenth of a second).
    std::size_t manifest_values = 5'000;
    // The version is shown in the update question and in the progress window's heading.
    std::size_t version_bytes = 256;
    // The whole archive is held in memory, so its size is bounded even when the server announces none.
    uint64_t archive_bytes = uint64_t(1) << 30;
    // A request that receives nothing (no header, no body byte) for this long fails.
    std::chrono::milliseconds stall{30'000};
    // A check's request that has not ended after this long fails, however the server paces its bytes (a
    // time limit given by the caller replaces it).
    std::chrono::milliseconds check_total{60'000};
    // A download that receives less than this many bytes a second, on average over each `rate_window`, fails:
    // an archive's size varies too much for a total time, and a server that keeps the stall period at bay
    // with a byte now and then would hold the worker for ever.
    uint64_t download_rate = 1024;
    std::chrono::milliseconds rate_window{60'000};
};

// "4 MiB", "1 GiB", "1000 bytes".
std::string size_text(uint64_t bytes);

// "30 seconds", "1.5 seconds".
std::string duration_text(std::chrono::milliseconds);

} // namespace quorbel::updater
