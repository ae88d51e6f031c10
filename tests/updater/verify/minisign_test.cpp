// Signature verification against signatures made by the real minisign tool, "ED" and legacy "Ed".
#include "updater/UpdaterTestSupport.h"
#include "updater/verify/Minisign.h"

using namespace quorbel::testing;
using namespace quorbel::updater;

namespace {

// Checks verify_minisign and decode_base64 by their exact results and error texts. The cases share
// two keys made once for the suite; they sign a payload, damage one line or byte of the signature
// file, encode it as base64 again and compare the outcome. reencoded_line decodes a line, changes
// its bytes and hands it to with_line, which puts the file back together. The Base64 table needs
// no keys.
class Minisign : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        // Both keys are given folders under dir, so dir is made first and deleted last.
        key = new MinisignKey(dir->path() / "key");
        other = new MinisignKey(dir->path() / "other");
    }
    static void TearDownTestSuite() {
        delete other;
        delete key;
        delete dir;
    }

    static std::string verify(std::string_view file, const std::string& signature,
                              const std::string& pubkey) {
        auto bytes = bytes_of(file);
        // No digest is passed, so verify_minisign has to work from the bytes alone.
        auto result = verify_minisign(bytes, nullptr, signature, pubkey);
        return result ? "ok" : result.error().text();
    }

    // The signature file with one line replaced.
    static std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Splits on line feeds; text after the last one is dropped, so the file has to end in a
        // line feed.
        for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(file.substr(start, end - start));
        // Counted from 0: untrusted comment, signature, trusted comment, global signature. at()
        // throws if there are fewer lines.
        lines.at(index) = line;
        std::string out;
        for (const auto& l : lines)
            out += l + "\n";
        return out;
    }

    static std::string reencoded_line(const std::string& file, std::size_t index,
                                      const std::function<void(std::vector<uint8_t>&)>& change) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < index; ++i)
            start = file.find('\n', start) + 1;
        auto line = file.substr(start, file.find('\n', start) - start);
        auto bytes = decode_base64(line).value();
        change(bytes);
        return with_line(file, index, base64(std::string(bytes.begin(), bytes.end())));
    }

    static inline TempDir* dir;
    static inline MinisignKey* key;
    static inline MinisignKey* other;
};

const std::string payload = "QuorBel 0.2.0 payload bytes\n";

} // namespace

TEST_F(Minisign, AcceptsBothAlgorithmsFromTheTool) {
    for (auto legacy : {MinisignKey::Legacy::No, MinisignKey::Legacy::Yes}) {
        auto signature = key->sign(payload, legacy);
        EXPECT_EQ(verify(payload, signature, key->pubkey()), "ok");
        // A digest computed while the file arrived is used for "ED" and ignored for "Ed".
        auto bytes = bytes_of(payload);
        auto digest = blake2b_512(bytes);
        EXPECT_TRUE(verify_minisign(bytes, &digest, signature, key->pubkey()));
        EXPECT_EQ(signature_uses_digest(signature), legacy == MinisignKey::Legacy::No);
    }
    // Line ends written as CR LF read the same.
    auto crlf = key->signature_file(payload);
    // The line feed has moved to at + 1, so the search resumes at at + 2; from at + 1 it would
    // find the same one for ever.
    for (auto at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2))
        crlf.replace(at, 1, "\r\n");
    EXPECT_EQ(verify(payload, base64(crlf), key->pubkey()), "ok");
    // An empty file has a signature of its own.
    EXPECT_EQ(verify("", key->sign(""), key->pubkey()), "ok");
    EXPECT_EQ(verify("", key->sign(payload), key->pubkey()), "InvalidSignature");
}

TEST_F(Minisign, RefusesEveryFault) {
    for (auto legacy : {MinisignKey::Legacy::No, MinisignKey::Legacy::Yes}) {
        SCOPED_TRACE(legacy == MinisignKey::Legacy::Yes ? "Ed" : "ED");
        auto file = key->signature_file(payload, legacy);
        auto signature = base64(file);
        auto tampered = payload;
        tampered[3] ^= 1;
        // Starting at size - 2 steps over the final line feed, so this cuts off the last line and
        // the next step keeps the line before it: "u\ns\nt\ng\n" becomes "u\ns\nt", then "t".
        auto comment_line = file.substr(0, file.rfind('\n', file.size() - 2));
        comment_line = comment_line.substr(comment_line.rfind('\n') + 1);

        const std::pair<std::string, std::string> rows[] = {
            {verify(payload, other->sign(payload, legacy), key->pubkey()), "UnexpectedKeyId"},
            {verify(tampered, signature, key->pubkey()), "InvalidSignature"},
            {verify(payload, base64(with_line(file, 2, comment_line + "x")), key->pubkey()),
             "InvalidSignature"},
            {verify(payload, base64(reencoded_line(file, 1, [](auto& b) { b[20] ^= 1; })), key->pubkey()),
             "InvalidSignature"},
            {verify(payload, base64(reencoded_line(file, 3, [](auto& b) { b[0] ^= 1; })), key->pubkey()),
             "InvalidSignature"},
            {verify(payload, base64(reencoded_line(file, 1, [](auto& b) { b.pop_back(); })), key->pubkey()),
             "InvalidEncoding"},
            {verify(payload, base64(reencoded_line(file, 3, [](auto& b) { b.push_back(0); })), key->pubkey()),
             "InvalidEncoding"},
            {verify(payload, base64(reencoded_line(file, 1, [](auto& b) { b[1] = 'x'; })), key->pubkey()),
             "UnsupportedAlgorithm"},
            {verify(payload, base64(with_line(file, 2, "trusted comments: x")), key->pubkey()),
             "InvalidEncoding"},
            {verify(payload, base64(with_line(file, 1, "not base64!")), key->pubkey()), "InvalidEncoding"},
            {verify(payload, base64(file.substr(0, file.find('\n') + 1)), key->pubkey()), "InvalidEncoding"},
        };
        for (const auto& [got, expected] : rows)
            EXPECT_EQ(got, expected);
    }
}

TEST_F(Minisign, DecodesTextsBeforeReadingThem) {
    auto signature = key->sign(payload);
    // Not base64: the decoder's own words.
    EXPECT_EQ(verify(payload, "dW50cnVzdGVk!", key->pubkey()), "Invalid symbol 33, offset 12.");
    EXPECT_EQ(verify(payload, signature.substr(0, signature.size() - 1), key->pubkey()), "Invalid padding");
    // Base64 of bytes that are not UTF-8 quotes the text that was decoded.
    auto not_utf8 = base64("\xff\xfe untrusted");
    EXPECT_EQ(
        verify(payload, not_utf8, key->pubkey()),
        "The signature " + not_utf8 +
            " could not be decoded, please check if it is a valid base64 string. The signature must be the "
            "contents of the `.sig` file generated by the Orvix bundler, as a string.");
    // The public key goes through the same steps first.
    EXPECT_EQ(verify(payload, signature, "a2V5a2"), "Invalid padding");
    // 14 is the length of "The signature "; a key that is not UTF-8 is reported in the same words
    // as a signature.
    EXPECT_EQ(verify(payload, signature, not_utf8).substr(0, 14 + not_utf8.size()),
              "The signature " + not_utf8);
    auto pub = read_text(dir->path() / "key/key.pub");
    // Skips the comment line; the next one decodes to 42 bytes, 2 for the algorithm, 8 for the key
    // id and 32 for the key.
    auto pub_line = pub.substr(pub.find('\n') + 1);
    auto key_bytes = decode_base64(pub_line.substr(0, pub_line.find('\n'))).value();
    key_bytes[0] = 'X';
    EXPECT_EQ(
        verify(payload, signature, base64("c\n" + base64(std::string(key_bytes.begin(), key_bytes.end())))),
        "UnsupportedAlgorithm");
    // The 'X' is still in place, so this also shows that the length is judged before the
    // algorithm.
    key_bytes.pop_back();
    EXPECT_EQ(
        verify(payload, signature, base64("c\n" + base64(std::string(key_bytes.begin(), key_bytes.end())))),
        "InvalidEncoding");
    EXPECT_EQ(verify(payload, signature, base64("only one line")), "InvalidEncoding");
}

TEST(Base64, StandardAlphabetWithRequiredPadding) {
    // In "QR==" the R stands for 17, binary 010001, and its low four bits belong to no byte, so
    // they must be zero. '=' is an invalid symbol when it comes too early, and '_' belongs to the
    // URL-safe alphabet.
    const std::pair<const char*, const char*> rows[] = {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"Pz8/", "???"},
        {"QQ", "Invalid padding"},
        {"QQ=", "Invalid padding"},
        {"QUJDR", "Invalid padding"},
        {"Q===", "Invalid symbol 61, offset 1."},
        {"QQ==QQ==", "Invalid symbol 61, offset 2."},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"Pz8_", "Invalid symbol 95, offset 3."},
        {"QU JD", "Invalid symbol 32, offset 2."},
    };
    for (auto [text, expected] : rows) {
        auto decoded = decode_base64(text);
        EXPECT_EQ(decoded ? std::string(decoded->begin(), decoded->end()) : decoded.error(), expected)
            << text;
    }
}
