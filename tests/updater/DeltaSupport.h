// Delta files made in the tests with the real libzstd, entry by entry, the way the release tool makes them.
#pragma once

#include "updater/UpdaterTestSupport.h"
#include "updater/install/Delta.h"
#include "updater/verify/Verified.h"

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <string>
#include <zstd.h>

namespace quorbel::testing {

// A SHA-256 hash is 32 bytes, so its hex text takes 64 characters, and the 65th holds the
// terminating NUL that sodium_bin2hex writes and the conversion to a string stops at.
inline std::string sha256_hex(std::string_view bytes) {
    auto hash = updater::sha256_of({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, hash.data(), hash.size());
    return hex;
}

// One zstd frame of `data`, with `reference` as its prefix when given (a patch) and long-distance matching.
inline std::string zstd_frame(std::string_view data, std::string_view reference = {}) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 9);
    ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    // The window must span reference and data together, or matches could not reach back to the
    // start of the reference. It starts at 1 MiB (2^20) and doubles: 3 MiB of reference with 2 MiB
    // of data passes 2^22 (4 MiB) and stops at 23 (8 MiB).
    int window_log = 20;
    while ((uint64_t(1) << window_log) < reference.size() + data.size())
        ++window_log;
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    // zstd keeps only a pointer to the prefix and uses it for the next frame alone, so the
    // reference must stay alive until ZSTD_compress2 returns.
    if (!reference.empty())
        ZSTD_CCtx_refPrefix(context, reference.data(), reference.size());
    std::string frame(ZSTD_compressBound(data.size()), '\0');
    auto size = ZSTD_compress2(context, frame.data(), frame.size(), data.data(), data.size());
    ZSTD_freeCCtx(context);
    // An empty string means that compression failed: a real frame has a header even when the data
    // is empty.
    frame.resize(ZSTD_isError(size) ? 0 : size);
    return frame;
}

// Collects a delta in memory: each call adds to the list in call order, and patch and add also
// append a frame to the payload. The fields are public and read only when list or bytes runs, so a
// test can alter them up to then.
class DeltaBuilder {
  public:
    std::string app = "QuorBel", from = "0.1.10", to = "0.2.0", platform = "linux-x86_64";
    // JSON has no octal, so modes are listed as decimal numbers: 0755 becomes 493.
    uint32_t mode = 0755;
    // Made arrays explicitly, since a default-constructed value would be written as null when
    // nothing was added.
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    nlohmann::ordered_json removed = nlohmann::ordered_json::array();
    std::string payload;

    DeltaBuilder& dir(const std::string& path, uint32_t mode = 0755) {
        entries.push_back({{"path", path}, {"type", "dir"}, {"mode", mode}});
        return *this;
    }
    DeltaBuilder& link(const std::string& path, const std::string& target) {
        entries.push_back({{"path", path}, {"type", "link"}, {"target", target}});
        return *this;
    }
    // The content does not change, so source and result have the same size and hash, and the
    // payload gets no frame.
    DeltaBuilder& keep(const std::string& path, const std::string& data, uint32_t mode = 0644) {
        auto entry = file(path, data, mode, "keep");
        entry["sourceSize"] = data.size();
        entry["sourceSha256"] = sha256_hex(data);
        entries.push_back(entry);
        return *this;
    }
    // The entry's size and sha256 describe the new content, the source members the old. The frame
    // can be decoded only with the same old_data as prefix.
    DeltaBuilder& patch(const std::string& path, const std::string& old_data, const std::string& data,
                        uint32_t mode = 0644) {
        auto entry = with_frame(file(path, data, mode, "patch"), zstd_frame(data, old_data));
        entry["sourceSize"] = old_data.size();
        entry["sourceSha256"] = sha256_hex(old_data);
        entries.push_back(entry);
        return *this;
    }
    DeltaBuilder& add(const std::string& path, const std::string& data, uint32_t mode = 0644) {
        entries.push_back(with_frame(file(path, data, mode, "add"), zstd_frame(data)));
        return *this;
    }
    DeltaBuilder& remove(const std::string& path) {
        removed.push_back(path);
        return *this;
    }

    nlohmann::ordered_json list() const {
        return {{"app", app},   {"from", from},       {"to", to},          {"platform", platform},
                {"mode", mode}, {"entries", entries}, {"removed", removed}};
    }
    // The delta file, with `list_text` in place of the list when given.
    std::string bytes(std::optional<std::string> list_text = std::nullopt) const {
        // The length written below is that of the text actually used, so it also fits a replaced
        // list.
        auto text = list_text.value_or(list().dump());
        std::string out(updater::delta_magic);
        // Eight bytes, lowest first: a list of 300 bytes (0x12c) gives 2c 01 and six zeros.
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<char>((uint64_t(text.size()) >> (8 * i)) & 0xff));
        return out + text + payload;
    }

  private:
    static nlohmann::ordered_json file(const std::string& path, const std::string& data, uint32_t mode,
                                       const char* op) {
        return {{"path", path},
                {"type", "file"},
                {"mode", mode},
                {"size", data.size()},
                {"sha256", sha256_hex(data)},
                {"op", op}};
    }
    nlohmann::ordered_json with_frame(nlohmann::ordered_json entry, const std::string& frame) {
        // The offset is taken before the frame is appended and counts from the start of the
        // payload, not of the file. Frames of 40 and 25 bytes get offsets 0 and 40.
        entry["offset"] = payload.size();
        entry["length"] = frame.size();
        payload += frame;
        return entry;
    }
};

// The delta as an installation takes it: signed with a test key by the real minisign tool and verified by the
// updater's own verifier, offered as 0.2.0 for linux-x86_64 to a running 0.1.10.
inline updater::VerifiedDelta verified_delta(std::string_view bytes) {
    const auto& key = test_signing_key();
    updater::ByteBuffer buffer;
    EXPECT_TRUE(buffer.append(bytes.data(), bytes.size()));
    auto offer = offer_signed_by({"unused"});
    // The signed comment is fixed, so it matches DeltaBuilder's default versions and platform but
    // does not follow changes to them.
    offer.delta = updater::Artifact{
        "", key.sign(bytes, MinisignKey::Legacy::No, "QuorBel 0.2.0 linux-x86_64 0.1.10"), {}, std::nullopt};
    auto delta = updater::verify_delta(std::move(buffer), nullptr, offer, {{key.pubkey()}, "QuorBel"});
    if (!delta) {
        // ADD_FAILURE only records the error, and there is no delta to return, so the test process
        // ends here.
        ADD_FAILURE() << delta.error();
        std::abort();
    }
    return std::move(*delta);
}

} // namespace quorbel::testing
