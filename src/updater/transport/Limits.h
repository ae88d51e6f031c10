// Bounds that keep a hostile or broken update server from crashing the program or pinning a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorbel::updater {

struct Limits {
    // A manifest is a few hundred bytes; anything near this is not one.
    uint64_t manifest_bytes = uint64_t(4) << 20;
    // Arrays and objects inside each other; a manifest needs three.
    unsigned manifest_depth = 64;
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
