// SHA-256 by libcrypto when it can be loaded, by libsodium when not.
#include "updater/install/Sha256.h"

#include "base/FunctionTable.h"

#include <openssl/evp.h>
#include <sodium.h>

namespace quorbel::updater {

namespace {

// The functions of libcrypto that the hash calls, as F(member, symbol).
#define QUORBEL_LIBCRYPTO_FUNCTIONS(F)                                                                       \
    F(context_new, EVP_MD_CTX_new)                                                                           \
    F(context_free, EVP_MD_CTX_free)                                                                         \
    F(sha256, EVP_sha256)                                                                                    \
    F(init, EVP_DigestInit_ex)                                                                               \
    F(update, EVP_DigestUpdate)                                                                              \
    F(final, EVP_DigestFinal_ex)

QUORBEL_FUNCTION_TABLE(Libcrypto, "libcrypto.so.3", QUORBEL_LIBCRYPTO_FUNCTIONS);

// Null when libcrypto cannot be loaded, which State takes as the sign to use libsodium.
const Libcrypto* libcrypto() {
    return loaded_table<Libcrypto>().get();
}

} // namespace

// libcrypto's context when the library is there and takes it, else libsodium's state.
struct Sha256Hasher::State {
    const Libcrypto* crypto = libcrypto();
    EVP_MD_CTX* context = nullptr;
    // Left unset while a libcrypto context is in use; start() initialises it once `context` is
    // null.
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
        // Runs for a new State and again after each finish(). A context that refuses SHA-256 is
        // freed and set to null at once, so the test below picks libsodium and the destructor does
        // not free it twice. No later call creates a context, so the hasher then stays with
        // libsodium.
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
    // A null `context` is the one mark of which library holds the running hash. Only start()
    // changes it, so the library cannot change between the pieces of one message.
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
    // A finished state takes no more bytes until it is initialised again; the result already lies
    // in `hash`, so the restart cannot disturb it.
    m_state->start();
    return hash;
}

Sha256 sha256_of(std::span<const uint8_t> bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

} // namespace quorbel::updater
