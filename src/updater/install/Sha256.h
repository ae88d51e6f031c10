// SHA-256, as the delta's list gives it for every file. libcrypto's, which uses the processor's SHA
// instructions (about six times libsodium's portable code here), loaded when first needed like libcurl, which
// brings the same library; libsodium's when it cannot be loaded.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace quorbel::updater {

using Sha256 = std::array<uint8_t, 32>;

class Sha256Hasher {
  public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(std::span<const uint8_t> bytes);
    // The hash of everything given; the hasher then starts again from nothing.
    Sha256 finish();

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The SHA-256 of `bytes`.
Sha256 sha256_of(std::span<const uint8_t> bytes);

} // namespace quorbel::updater
