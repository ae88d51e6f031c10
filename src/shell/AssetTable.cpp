/*
 * Looks up page files and their policy hashes in tables that the caller supplies as spans. A file
 * is stored as a brotli stream and is decompressed anew on each request; nothing is cached.
 */
#include "shell/AssetTable.h"

#include <algorithm>
#include <brotli/decode.h>
#include <memory>

namespace quorbel {

namespace {

std::optional<std::string> decompress(std::span<const uint8_t> input) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state)
        return std::nullopt;
    constexpr std::size_t chunk = 4096;
    std::string output;
    output.reserve(input.size());
    const uint8_t* next_in = input.data();
    std::size_t available_in = input.size();
    uint8_t buffer[chunk];
    // All input is handed over at once, so the loop repeats only to drain output. Each round
    // starts with an empty buffer: if the decoder leaves 1000 of its 4096 bytes free, 3096 are
    // appended.
    for (;;) {
        uint8_t* next_out = buffer;
        std::size_t available_out = chunk;
        auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                                    &next_out, nullptr);
        output.append(reinterpret_cast<const char*>(buffer), chunk - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return output;
        // Input that ends before the stream does is as broken as input that does not decode.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            return std::nullopt;
    }
}

} // namespace

std::optional<std::string> AssetTable::get(std::string_view key) const {
    // A linear search by exact key; if a key occurred twice, the first entry would win.
    auto it = std::ranges::find(files, key, &Asset::key);
    if (it == files.end())
        return std::nullopt;
    return decompress(it->compressed);
}

std::vector<CspHash> AssetTable::hashes(std::string_view key) const {
    std::vector<CspHash> all(global_hashes.begin(), global_hashes.end());
    // A key without hashes of its own still gets the global ones. Script and style hashes stay
    // mixed, and the policy code picks them apart by kind.
    if (auto it = std::ranges::find(file_hashes, key, &AssetHashes::key); it != file_hashes.end())
        all.insert(all.end(), it->hashes.begin(), it->hashes.end());
    return all;
}

} // namespace quorbel
