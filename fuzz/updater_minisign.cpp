// The minisign public-key and signature readers, the base64 decoder and the verifier. The input is a
// public-key file, a signature file and the signed data, separated by NUL bytes; they reach the verifier both
// as base64 of themselves (so the file readers see any text) and as they are (so the base64 decoder does).
#include "FuzzInput.h"
#include "updater/verify/Minisign.h"

#include <cstdint>
#include <cstdlib>
#include <sodium.h>
#include <string>
#include <string_view>
#include <vector>

using namespace quorbel::updater;

namespace {

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto pubkey = quorbel::fuzz::next_field(rest);
    auto signature = quorbel::fuzz::next_field(rest);
    auto file = rest;
    std::span<const uint8_t> file_bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());

    (void)decode_base64(pubkey);
    auto pubkey_b64 = base64(pubkey), signature_b64 = base64(signature);
    auto verified = verify_minisign(file_bytes, nullptr, signature_b64, pubkey_b64);
    // The digest computed while the archive arrives must give the same answer as the one computed afterwards.
    if (signature_uses_digest(signature_b64)) {
        auto digest = blake2b_512(file_bytes);
        auto with_digest = verify_minisign(file_bytes, &digest, signature_b64, pubkey_b64);
        if (with_digest.has_value() != verified.has_value() ||
            (verified ? *with_digest != *verified : with_digest.error().text() != verified.error().text()))
            std::abort();
    }
    (void)verify_minisign(file_bytes, nullptr, signature, pubkey);
    return 0;
}
