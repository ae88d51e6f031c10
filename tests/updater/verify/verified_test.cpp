// An archive signed by several keys, checked by a copy that trusts several: one signature by one trusted key
// is enough, and every rule holds for that one.
#include "updater/UpdaterTestSupport.h"
#include "updater/verify/Verified.h"

using namespace quorbel::testing;
using namespace quorbel::updater;

namespace {

class SeveralKeys : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        for (auto name : {"a", "b", "c"})
            keys.emplace(name, std::make_unique<MinisignKey>(dir->path() / name));
    }
    static void TearDownTestSuite() {
        keys.clear();
        delete dir;
    }

    static std::string verify(std::vector<std::string> signatures, std::vector<std::string> pubkeys,
                              std::string_view bytes = payload) {
        ByteBuffer buffer;
        EXPECT_TRUE(buffer.append(bytes.data(), bytes.size()));
        auto archive = verify_archive(std::move(buffer), nullptr, offer_signed_by(std::move(signatures)),
                                      {std::move(pubkeys), "QuorBel"});
        return archive ? "ok" : archive.error().text();
    }

    static std::string sign(const char* key, const std::string& comment = "QuorBel 0.2.0 linux-x86_64") {
        return keys.at(key)->sign(payload, MinisignKey::Legacy::No, comment);
    }
    static std::string pub(const char* key) { return keys.at(key)->pubkey(); }

    static inline TempDir* dir;
    static inline std::map<std::string, std::unique_ptr<MinisignKey>> keys;
    static inline const std::string payload = "QuorBel 0.2.0 archive bytes\n";
};

} // namespace

// The rotation and the backup key, as publishers go through them.
TEST_F(SeveralKeys, OneSignatureByOneTrustedKeyIsEnough) {
    struct Row {
        const char* what;
        std::vector<std::string> signatures;
        std::vector<std::string> pubkeys;
        std::string outcome;
    };
    const std::string tampered = "QuorBel 0.2.0 archive bytes, changed\n";
    const Row rows[] = {
        {"one key", {sign("a")}, {pub("a")}, "ok"},
        {"rotation, old copy", {sign("a"), sign("b")}, {pub("a")}, "ok"},
        {"rotation, new copy", {sign("a"), sign("b")}, {pub("a"), pub("b")}, "ok"},
        {"after the rotation", {sign("b")}, {pub("a"), pub("b")}, "ok"},
        {"old copy, new key alone", {sign("b")}, {pub("a")}, "UnexpectedKeyId"},
        {"backup key", {sign("c")}, {pub("a"), pub("c")}, "ok"},
        {"no trusted key among several", {sign("b"), sign("c")}, {pub("a")}, "UnexpectedKeyId"},
        {"a broken signature beside a good one", {"bm90IGEgc2lnbmF0dXJl", sign("b")}, {pub("b")}, "ok"},
        // A signature's trusted comment is held to the offer, whichever key made it.
        {"good signature for another release",
         {sign("a", "QuorBel 0.1.9 linux-x86_64")},
         {pub("a")},
         "The archive is signed as QuorBel 0.1.9 for linux-x86_64, but the server offers it as 0.2.0 for "
         "linux-x86_64. It was refused and nothing was installed."},
        {"another release, then the offered one",
         {sign("a", "QuorBel 0.1.9 linux-x86_64"), sign("b")},
         {pub("a"), pub("b")},
         "ok"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(verify(row.signatures, row.pubkeys), row.outcome) << row.what;

    // What is told when nothing verifies: a trusted key's own failure rather than the other keys' ids.
    EXPECT_EQ(verify({sign("b"), sign("a")}, {pub("a")}, tampered), "InvalidSignature");
    EXPECT_EQ(verify({sign("a"), sign("b")}, {pub("a"), pub("b")}, tampered), "InvalidSignature");
}
