/*
 * Draws 16 random bytes from libsodium and writes them as 20 characters of Z85, an alphabet
 * without quotes or backslashes.
 */
#include "bridge/CallKey.h"

#include <sodium.h>

namespace quorbel {

std::string z85_encode(const uint8_t* data, std::size_t size) {
    static constexpr char alphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::string out;
    out.reserve(size / 4 * 5);
    // `size` should be a multiple of four, as one to three trailing bytes are left out.
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t value = (uint32_t(data[i]) << 24) | (uint32_t(data[i + 1]) << 16) |
                         (uint32_t(data[i + 2]) << 8) | uint32_t(data[i + 3]);
        char block[5];
        // The lowest digit comes first, so the block fills from its end. Five digits suffice
        // because 85^5 is 4437053125, more than 2^32.
        for (int j = 4; j >= 0; --j) {
            block[j] = alphabet[value % 85];
            value /= 85;
        }
        out.append(block, 5);
    }
    return out;
}

std::string make_call_key() {
    uint8_t bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return z85_encode(bytes, sizeof bytes);
}

} // namespace quorbel
