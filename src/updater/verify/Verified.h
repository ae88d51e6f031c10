// An update archive whose signature has verified: the only bytes that an installation takes. Only
// verify_archive makes one, so unverified bytes cannot reach the unpacker by any call the compiler accepts.
#pragma once

#include "base/Fd.h"
#include "base/Result.h"
#include "updater/check/Check.h"
#include "updater/transport/Buffer.h"
#include "updater/verify/Minisign.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

// Whom a signature must come from: one of the trusted keys, naming this application in its trusted comment.
struct Trust {
    std::vector<std::string> pubkeys; // base64 of minisign public-key files, the settings' `pubkey` first
    std::string app_name;
};

// A download written to a file as it arrived, read back through its descriptor and never mapped whole, so
// that what it costs in memory is a buffer.
struct ArchiveFile {
    Fd fd;
    uint64_t size = 0;
};

class VerifiedArchive {
  public:
    VerifiedArchive(VerifiedArchive&&) noexcept = default;
    VerifiedArchive& operator=(VerifiedArchive&&) noexcept = default;

    // The bytes when they are held in memory; empty when they are in `file()`.
    std::span<const uint8_t> bytes() const { return m_bytes.view(); }
    // The file the archive was verified in, when it came by one.
    const ArchiveFile* file() const { return m_file ? &*m_file : nullptr; }
    // What the manifest offered the archive as, which the unpacked bundle must say it is: a signature of
    // another form vouches only for the bytes.
    const std::string& offered_version() const { return m_version; }
    const std::string& offered_platform() const { return m_platform; }
    // The manifest's signatures, which a privileged installation verifies again with its own keys.
    const std::vector<std::string>& signatures() const { return m_signatures; }

  private:
    VerifiedArchive(ByteBuffer bytes, std::string version, std::string platform,
                    std::vector<std::string> signatures)
        : m_bytes(std::move(bytes)), m_version(std::move(version)), m_platform(std::move(platform)),
          m_signatures(std::move(signatures)) {}
    friend Result<VerifiedArchive> verify_archive(ByteBuffer, const Digest*, const Offer&, const Trust&);
    friend Result<VerifiedArchive> verify_archive_file(ArchiveFile, const Digest&, const Offer&,
                                                       const Trust&);

    ByteBuffer m_bytes;
    std::optional<ArchiveFile> m_file;
    std::string m_version;
    std::string m_platform;
    std::vector<std::string> m_signatures;
};

// A delta file whose signature has verified and whose trusted comment names exactly the offered release, the
// platform and the running release it applies to.
class VerifiedDelta {
  public:
    VerifiedDelta(VerifiedDelta&&) noexcept = default;
    VerifiedDelta& operator=(VerifiedDelta&&) noexcept = default;

    std::span<const uint8_t> bytes() const { return m_bytes.view(); }
    const ArchiveFile* file() const { return m_file ? &*m_file : nullptr; }
    const std::string& offered_version() const { return m_version; }
    const std::string& offered_platform() const { return m_platform; }
    const std::string& from_version() const { return m_from; }
    const std::vector<std::string>& signatures() const { return m_signatures; }

  private:
    VerifiedDelta(ByteBuffer bytes, std::string version, std::string platform, std::string from,
                  std::vector<std::string> signatures)
        : m_bytes(std::move(bytes)), m_version(std::move(version)), m_platform(std::move(platform)),
          m_from(std::move(from)), m_signatures(std::move(signatures)) {}
    friend Result<VerifiedDelta> verify_delta(ByteBuffer, const Digest*, const Offer&, const Trust&);
    friend Result<VerifiedDelta> verify_delta_file(ArchiveFile, const Digest&, const Offer&, const Trust&);

    ByteBuffer m_bytes;
    std::optional<ArchiveFile> m_file;
    std::string m_version;
    std::string m_platform;
    std::string m_from;
    std::vector<std::string> m_signatures;
};

// A verified archive whose trusted comment reads "<app name> <version> <platform key>", as tools/release
// signs it, must be the version and platform the manifest offers it as: a server without the key could
// otherwise label an old release as new (a rollback) or hand out another platform's. Comments of any other
// form pass here; the installation then holds the unpacked bundle's release file to the same offer.
Result<> check_signed_release(std::string_view trusted_comment, const Offer&, const Trust&);

// Checks the archive against the offer's archive signatures and the trusted keys, then the trusted comment of
// the signature that verified against the offer: one signature by one trusted key is enough, and every rule
// holds for it. `digest`, when given, is the BLAKE2b-512 of the archive computed as it arrived.
Result<VerifiedArchive> verify_archive(ByteBuffer archive, const Digest* digest, const Offer&, const Trust&);

// The same for an archive in a file whose digest was computed as it was written: only for offers whose
// every signature signs the digest ("ED"), since a signature of the file itself needs the bytes.
Result<VerifiedArchive> verify_archive_file(ArchiveFile, const Digest& digest, const Offer&, const Trust&);

// A delta is signed as "<app name> <version> <platform key> <running version>" (tools/release --delta-from),
// and only so: a delta must not be applied to another release than it was made from.
Result<> check_signed_delta(std::string_view trusted_comment, const Offer&, const Trust&);

// Checks the offer's delta as verify_archive checks an archive, with check_signed_delta for its trusted
// comment. An offer without a delta verifies nothing.
Result<VerifiedDelta> verify_delta(ByteBuffer delta, const Digest* digest, const Offer&, const Trust&);
Result<VerifiedDelta> verify_delta_file(ArchiveFile, const Digest& digest, const Offer&, const Trust&);

} // namespace quorbel::updater
