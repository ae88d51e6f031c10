// SHA-256 by libcrypto when it can be loaded, by libsodium when not.
#include "updater/install/Sha256.h"

#include "base/SharedLibrary.h"

#include <openssl/evp.h>
#include <sodium.h>

namespace quorbel::updater {

namespace {

struct Libcrypto {
    decltype(&::EVP_MD_CTX_new) context_new;
    decltype(&::EVP_MD_CTX_free) context_free;
    decltype(&::EVP_sha256) sha256;
    decltype(&::EVP_DigestInit_ex) init;
    decltype(&::EVP_DigestUpdate) update;
    decltype(&::EVP_DigestFinal_ex) final;
};

void bind(SharedLibrary& l, Libcrypto& t) {
    l.find("EVP_MD_CTX_new", t.context_new);
    l.find("EVP_MD_CTX_free", t.context_free);
    l.find("EVP_sha256", t.sha256);
    l.find("EVP_DigestInit_ex", t.init);
    l.find("EVP_DigestUpdate", t.update);
    l.find("EVP_DigestFinal_ex", t.final);
}

const Libcrypto* libcrypto() {
    return loaded_table<Libcrypto>("libcrypto.so.3", bind).get();
}

} // namespace

// libcrypto's context when the library is there and takes it, else libsodium's state.
struct Sha256Hasher::State {
    const Libcrypto* crypto = libcrypto();
    EVP_MD_CTX* context = nullptr;
    crypto_hash_sha256_state sodium;

    State() {
        if (crypto)
            context = crypto->context_new();
        start();
    }
    ~State() {
        if (context)
            crypto->context_free(context);
    }
    void start() {
        if (context && crypto->init(context, crypto->sha256(), nullptr) != 1) {
            crypto->context_free(context);
            context = nullptr;
        }
        if (!context)
            crypto_hash_sha256_init(&sodium);
    }
};

Sha256Hasher::Sha256Hasher() : m_state(std::make_unique<State>()) {}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::span<const uint8_t> bytes) {
    if (m_state->context)
        m_state->crypto->update(m_state->context, bytes.data(), bytes.size());
    else
        crypto_hash_sha256_update(&m_state->sodium, bytes.data(), bytes.size());
}

Sha256 Sha256Hasher::finish() {
    Sha256 hash;
    if (m_state->context)
        m_state->crypto->final(m_state->context, hash.data(), nullptr);
    else
        crypto_hash_sha256_final(&m_state->sodium, hash.data());
    m_state->start();
    return hash;
}

Sha256 sha256_of(std::span<const uint8_t> bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

} // namespace quorbel::updater
