// The manifest's own signature: the member found in the bytes, every byte of a signed manifest vouched for,
// the rule of the configuration and the copy's record of what it accepted (a real file in a data folder), the
// sequence against replays and the expiry against a frozen server, with real minisign signatures and, for
// whole checks, a real nginx.
#include "support/FifoFreer.h"
#include "updater/NginxServer.h"
#include "updater/SignedManifestSupport.h"
#include "updater/check/Check.h"
#include "updater/check/SignedManifest.h"
#include "updater/core/KeptManifest.h"
#include "updater/core/ManifestTrust.h"
#include "updater/verify/ManifestSignature.h"
#include "updater/verify/Minisign.h"

#include <chrono>
#include <sys/stat.h>

using namespace quorbel;
using namespace quorbel::testing;
using namespace quorbel::updater;
using namespace std::chrono;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Before and after the expiry that manifest_of writes (2027-01-19), and a year on either side.
const WallTime fresh = sys_days{2026y / December / 20} + 12h;
const WallTime stale = sys_days{2027y / January / 19} + 1s;
const WallTime year_ahead = sys_days{2027y / December / 20} + 12h;
const WallTime year_behind = sys_days{2025y / December / 20} + 12h;

class SignedManifest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys = new TempDir;
        primary = new MinisignKey(keys->path() / "primary");
        additional = new MinisignKey(keys->path() / "additional");
        stranger = new MinisignKey(keys->path() / "stranger");
    }
    static void TearDownTestSuite() {
        delete stranger;
        delete additional;
        delete primary;
        delete keys;
    }

    static ManifestVouch vouch() {
        return manifest_vouch({primary->pubkey(), additional->pubkey()}, "QuorBel");
    }

    static std::string signed_by(const ordered_json& manifest,
                                 std::vector<const MinisignKey*> by = {primary}) {
        return signed_manifest(manifest, {std::move(by), "QuorBel", std::nullopt});
    }

    // What the check makes of `body`: the reader's or the signature's refusal, "<unsigned>" for a manifest
    // taken as it is, or the signature's word.
    static std::string weighed(std::string_view body, SignatureRule rule = SignatureRule::Required,
                               const TrustRecord& record = {}, WallTime now = fresh) {
        auto document = ordered_json::parse(body, nullptr, false);
        if (document.is_discarded())
            return "<not JSON>";
        auto manifest = read_manifest(document);
        if (!manifest)
            return manifest.error();
        auto word = weigh_signature(body, manifest->sequence, manifest->expires, rule, record, vouch(), now);
        if (!word)
            return word.error();
        if (!*word)
            return "<unsigned>";
        return "<signed " + std::to_string((*word)->sequence) + " by key " + std::to_string((*word)->key) +
               (expired(**word, now) ? ", expired" : "") + ">";
    }

    static inline TempDir* keys;
    static inline MinisignKey* primary;
    static inline MinisignKey* additional;
    static inline MinisignKey* stranger;
};

std::string split(std::string_view body) {
    auto member = split_manifest_signature(body);
    if (!member)
        return member.error();
    if (!*member)
        return "<none>";
    std::string text = (*member)->signed_bytes;
    for (const auto& signature : (*member)->signatures)
        text += " | " + signature;
    return text;
}

bool refused(const std::string& outcome) {
    return !outcome.starts_with("<signed") && outcome != "<unsigned>";
}

} // namespace

// The member is the last top-level one, found by its name however the name is written and never inside a
// string or a nested object; its array goes back to "[]" with every byte around it as it was.
TEST(ManifestSignatureMember, IsFoundInTheBytesAndRefusedWhereItCannotBeTrusted) {
    const std::string many = "[" + std::string(R"("a",)") + R"("a","a","a","a","a","a","a","a"])";
    struct Row {
        std::string name;
        std::string body;
        std::string outcome;
    };
    const Row rows[] = {
        {"no member", R"({"version":"1.0.0"})", "<none>"},
        {"not an object", R"(["manifestSignature",["a"]])", "<none>"},
        {"only inside a platform entry", R"({"platforms":{"x":{"manifestSignature":["a"]}}})", "<none>"},
        {"only inside a string", R"({"notes":"\"manifestSignature\":[\"a\"]"})", "<none>"},
        {"last", R"({"version":"1.0.0","manifestSignature":["c2ln","b3RoZXI="]})",
         R"({"version":"1.0.0","manifestSignature":[]} | c2ln | b3RoZXI=)"},
        {"blanks inside and around", " {\"v\" : 1 ,\n \"manifestSignature\" : [ \"c2ln\" ,\n\"eA==\" ] }\n",
         " {\"v\" : 1 ,\n \"manifestSignature\" : [] }\n | c2ln | eA=="},
        {"after a byte order mark", "\xEF\xBB\xBF{\"manifestSignature\":[\"c2ln\"]}",
         "\xEF\xBB\xBF{\"manifestSignature\":[]} | c2ln"},
        {"brackets in strings before it", R"({"notes":"] } [ {","manifestSignature":["c2ln"]})",
         R"({"notes":"] } [ {","manifestSignature":[]} | c2ln)"},
        {"not last", R"({"manifestSignature":["c2ln"],"halted":true})",
         "the manifest's `manifestSignature` is not its last member"},
        {"a second one earlier", R"({"manifestSignature":["c2ln"],"v":1,"manifestSignature":["c2ln"]})",
         "the manifest has more than one `manifestSignature`"},
        {"a second one spelt with an escape",
         R"({"manifest\u0053ignature":["c2ln"],"manifestSignature":["c2ln"]})",
         "the manifest has more than one `manifestSignature`"},
        {"not an array", R"({"manifestSignature":"c2ln"})",
         "the manifest's `manifestSignature` is not an array"},
        {"deep", R"({"manifestSignature":[[[[[["c2ln"]]]]]]})",
         "the manifest's `manifestSignature` holds something other than a string"},
        {"empty", R"({"manifestSignature":[]})", "the manifest's `manifestSignature` holds no signature"},
        {"more than eight", R"({"manifestSignature":)" + many + "}",
         "the manifest's `manifestSignature` holds more than 8 signatures"},
        {"huge", R"({"manifestSignature":[")" + std::string(4097, 'A') + R"("]})",
         "a signature in the manifest's `manifestSignature` is longer than 4096 bytes"},
        {"an escape in a string", R"({"manifestSignature":["c2\/ln"]})",
         "a signature in the manifest's `manifestSignature` is not base64"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(ordered_json::parse(row.body, nullptr, false).is_discarded()) << "the fixture is JSON";
        EXPECT_EQ(split(row.body), row.outcome);
    }
}

// A copy that takes only signed manifests refuses the release tool's manifest with any one byte changed
// outside the signatures: a rollout's percent, the halt, a URL, the notes, the sequence, the expiry, a brace.
TEST_F(SignedManifest, AnyByteChangedOutsideTheSignaturesIsRefused) {
    auto manifest = manifest_of("0.2.0", 1766232000);
    manifest["rollout"] = {
        {"start", "2026-12-20T00:00:00Z"}, {"steps", {{{"hours", 0}, {"percent", 10}}}}, {"halted", true}};
    auto body = signed_by(manifest);
    ASSERT_EQ(weighed(body), "<signed 1766232000 by key 0>");
    // The edits a server would want, one byte each, every one still JSON that reads as a manifest.
    const std::pair<std::string, std::string> edits[] = {
        {"\"percent\":10", "\"percent\":90"},
        {"\"halted\":true", "\"halteD\":true"},
        {"dl.example", "dl.exampla"},
        {"\"Fixes\"", "\"Fixed\""},
        {"\"sequence\":1766232000", "\"sequence\":1766232001"},
        {"2027-01-19", "2027-01-29"},
    };
    for (const auto& [from, to] : edits) {
        SCOPED_TRACE(to);
        auto at = body.find(from);
        ASSERT_NE(at, std::string::npos);
        auto edited = body;
        edited.replace(at, from.size(), to);
        EXPECT_TRUE(refused(weighed(edited))) << weighed(edited);
    }
    // And every byte, each flipped in turn: whatever still reads is refused.
    auto open = body.find("\"manifestSignature\":[") + std::string_view("\"manifestSignature\":[").size();
    auto close = body.rfind(']');
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (i >= open && i < close)
            continue;
        auto flipped = body;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
        auto outcome = weighed(flipped);
        EXPECT_TRUE(refused(outcome)) << "byte " << i << " ('" << body[i] << "'): " << outcome;
    }
}

// Inside the member, each part of a signature file that minisign vouches for is checked: the signature, the
// key it names, the trusted comment and the signature over it; a string that is no signature file refuses
// the manifest. The untrusted comment is vouched for by nobody and read by nobody.
TEST_F(SignedManifest, AChangedSignatureIsRefused) {
    auto manifest = manifest_of("0.2.0", 7);
    auto text = manifest.dump();
    text.pop_back();
    text += ",\"manifestSignature\":[]}";
    auto file = primary->signature_file(text, MinisignKey::Legacy::No, "QuorBel manifest 7");
    auto with = [&](const std::vector<std::string>& strings) {
        auto body = text;
        std::string inside;
        for (const auto& s : strings)
            inside += (inside.empty() ? "\"" : ",\"") + s + "\"";
        body.insert(body.size() - 2, inside);
        return body;
    };
    // The file's lines, and the bytes of its second and fourth.
    auto lines = [](std::string f) {
        std::vector<std::string> out;
        for (std::size_t at; (at = f.find('\n')) != std::string::npos; f.erase(0, at + 1))
            out.push_back(f.substr(0, at));
        return out;
    };
    auto joined = [](const std::vector<std::string>& l) {
        std::string f;
        for (const auto& line : l)
            f += line + "\n";
        return f;
    };
    auto flip_in_line = [&](std::size_t line, std::size_t byte) {
        auto l = lines(file);
        auto bytes = decode_base64(l[line]).value();
        bytes[byte] ^= 0x01;
        l[line] = base64(std::string(bytes.begin(), bytes.end()));
        return base64(joined(l));
    };
    auto with_line = [&](std::size_t line, std::string value) {
        auto l = lines(file);
        l[line] = std::move(value);
        return base64(joined(l));
    };
    struct Row {
        std::string name;
        std::vector<std::string> strings;
        std::string outcome;
    };
    const Row rows[] = {
        {"as signed", {base64(file)}, "<signed 7 by key 0>"},
        {"a byte of the signature",
         {flip_in_line(1, 30)},
         "the manifest's signature does not hold for its bytes (InvalidSignature)"},
        {"a byte of the key's id", {flip_in_line(1, 4)}, "the manifest is not signed by a trusted key"},
        {"the trusted comment",
         {with_line(2, "trusted comment: QuorBel manifest 8")},
         "the manifest's signature does not hold for its bytes (InvalidSignature)"},
        {"a byte of the global signature",
         {flip_in_line(3, 5)},
         "the manifest's signature does not hold for its bytes (InvalidSignature)"},
        {"a character that is not base64",
         {"!" + base64(file).substr(1)},
         "a signature in the manifest's `manifestSignature` is not a minisign signature: Invalid symbol 33, "
         "offset 0."},
        {"a good one and one that is no signature file",
         {base64(file), base64("hello")},
         "a signature in the manifest's `manifestSignature` is not a minisign signature: InvalidEncoding"},
        {"the untrusted comment", {with_line(0, "untrusted comment: anything")}, "<signed 7 by key 0>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(weighed(with(row.strings)), row.outcome);
    }
}

// Who signed, with what comment, and what the copy remembers decide; the copy's rule and record are the
// configuration's and the data folder's.
TEST_F(SignedManifest, TheKeysTheRuleAndTheRecordDecide) {
    auto unsigned_body = manifest_of("0.2.0", 5).dump();
    auto by_primary = signed_by(manifest_of("0.2.0", 5));
    auto without = [](const char* member) {
        auto m = manifest_of("0.2.0", 5);
        m.erase(member);
        return m;
    };
    auto with = [](const char* member, ordered_json value) {
        auto m = manifest_of("0.2.0", 5);
        m[member] = std::move(value);
        return m;
    };
    const TrustRecord none{};
    const TrustRecord seen_5{TrustRecord::Kind::Signed, 5, {}};
    const TrustRecord seen_6{TrustRecord::Kind::Signed, 6, {}};
    const TrustRecord damaged{TrustRecord::Kind::Damaged, 0, "it is a FIFO"};
    using R = SignatureRule;
    struct Row {
        std::string name;
        std::string body;
        SignatureRule rule;
        TrustRecord record;
        WallTime now;
        std::string outcome;
    };
    const Row rows[] = {
        {"signed by pubkey", by_primary, R::Required, none, fresh, "<signed 5 by key 0>"},
        {"signed by an additional key", signed_by(manifest_of("0.2.0", 5), {additional}), R::Required, none,
         fresh, "<signed 5 by key 1>"},
        {"signed by an untrusted key and a trusted one",
         signed_by(manifest_of("0.2.0", 5), {stranger, additional}), R::Required, none, fresh,
         "<signed 5 by key 1>"},
        {"signed by an untrusted key", signed_by(manifest_of("0.2.0", 5), {stranger}), R::WhenPresent, none,
         fresh, "the manifest is not signed by a trusted key"},
        {"another sequence in the comment",
         signed_manifest(manifest_of("0.2.0", 5), {{primary}, "QuorBel", "QuorBel manifest 6"}), R::Required,
         none, fresh, "the manifest's signature is for `QuorBel manifest 6`, not for `QuorBel manifest 5`"},
        {"another application's",
         signed_manifest(manifest_of("0.2.0", 5), {{primary}, "Other", std::nullopt}), R::Required, none,
         fresh, "the manifest's signature is for `Other manifest 5`, not for `QuorBel manifest 5`"},
        {"an archive's comment",
         signed_manifest(manifest_of("0.2.0", 5), {{primary}, "", "QuorBel 0.2.0 linux-x86_64"}), R::Required,
         none, fresh,
         "the manifest's signature is for `QuorBel 0.2.0 linux-x86_64`, not for `QuorBel manifest 5`"},
        {"no sequence", signed_by(without("sequence")), R::Required, none, fresh,
         "the manifest is signed but has no `sequence`"},
        {"no expiry", signed_by(without("expires")), R::Required, none, fresh,
         "the manifest is signed but has no `expires`"},
        {"a negative sequence", signed_by(with("sequence", -1)), R::Required, none, fresh,
         "the manifest's `sequence` is not an integer from 0 to 9007199254740991"},
        {"a fractional sequence", signed_by(with("sequence", 5.0)), R::Required, none, fresh,
         "the manifest's `sequence` is not an integer from 0 to 9007199254740991"},
        {"a sequence past 2^53 - 1", signed_by(with("sequence", uint64_t(1) << 53)), R::Required, none, fresh,
         "the manifest's `sequence` is not an integer from 0 to 9007199254740991"},
        {"the largest sequence", signed_by(with("sequence", (uint64_t(1) << 53) - 1)), R::Required, none,
         fresh, "<signed 9007199254740991 by key 0>"},
        {"an expiry that is no date", signed_by(with("expires", "soon")), R::Required, none, fresh,
         "the manifest's `expires`: the 'year' component could not be parsed"},
        // The record: once a signed manifest was accepted, stripping the member is no way round it.
        {"unsigned, never seen a signed one", unsigned_body, R::WhenPresent, none, fresh, "<unsigned>"},
        {"unsigned, required", unsigned_body, R::Required, none, fresh,
         "the manifest is not signed, and this copy takes only a signed one"},
        {"the member removed from a copy that has seen signed ones", unsigned_body, R::WhenPresent, seen_5,
         fresh,
         "the manifest is not signed, and this copy has accepted a signed one: every later one must be "
         "signed"},
        {"unsigned, the record damaged", unsigned_body, R::WhenPresent, damaged, fresh,
         "the manifest is not signed, and this copy's record of the signed manifests it accepted is damaged "
         "(it "
         "is a FIFO): it takes only a signed one"},
        {"the same sequence again", by_primary, R::WhenPresent, seen_5, fresh, "<signed 5 by key 0>"},
        {"an older one served again", by_primary, R::WhenPresent, seen_6, fresh,
         "the manifest's sequence 5 is below 6, the highest this copy has accepted: an older manifest was "
         "served "
         "again"},
        // Expiry: it is read, and only a damaged record refuses an expired manifest.
        {"expired", by_primary, R::Required, seen_5, stale, "<signed 5 by key 0, expired>"},
        {"a clock a year ahead", by_primary, R::Required, none, year_ahead, "<signed 5 by key 0, expired>"},
        {"a clock a year behind", by_primary, R::Required, none, year_behind, "<signed 5 by key 0>"},
        {"fresh, the record damaged", by_primary, R::WhenPresent, damaged, fresh, "<signed 5 by key 0>"},
        {"expired, the record damaged", by_primary, R::WhenPresent, damaged, stale,
         "the manifest has expired, and this copy's record of the signed manifests it accepted is damaged "
         "(it "
         "is a FIFO): only a manifest that has not expired can be taken"},
        // "off" looks at nothing: not the record, not a signature that would not hold.
        {"off, unsigned, seen signed ones", unsigned_body, R::Off, seen_6, fresh, "<unsigned>"},
        {"off, signed by an untrusted key", signed_by(manifest_of("0.2.0", 5), {stranger}), R::Off, none,
         fresh, "<unsigned>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(weighed(row.body, row.rule, row.record, row.now), row.outcome);
    }
}

// The day the text names is the expiry's in UTC, whatever offset the manifest wrote it with.
TEST(ManifestExpiry, IsToldAsTheDayInUtc) {
    const std::pair<const char*, const char*> rows[] = {
        {"2027-01-19T00:00:00Z", "2027-01-19"},
        {"2027-01-19T23:30:00-02:00", "2027-01-20"},
        {"2027-01-19T01:00:00+03:00", "2027-01-18"},
    };
    for (auto [expires, day] : rows) {
        EXPECT_EQ(expired_answer_text("QuorBel", parse_rfc3339(expires).value()),
                  std::string("the update server's answer expired on ") + day +
                      "; QuorBel cannot tell whether it is up to date")
            << expires;
    }
}

namespace {

// Whole checks against a real nginx, with the copy's data folder on the real file system.
class SignedCheck : public SignedManifest {
  protected:
    static void SetUpTestSuite() {
        SignedManifest::SetUpTestSuite();
        server = new NginxServer;
    }
    static void TearDownTestSuite() {
        delete server;
        SignedManifest::TearDownTestSuite();
    }
    void SetUp() override {
        ASSERT_TRUE(server->started()) << server->error_log();
        server->requests();
    }

    struct Copy {
        std::optional<fs::path> data;
        SignatureRule rule = SignatureRule::WhenPresent;
        WallTime now = fresh;
        bool keeps_manifest = false;
        bool user_asked = false;
        std::vector<std::string> paths = {"/latest.json"};
        std::string version = "0.1.10";
        // Where the check's word that the running release was withdrawn goes; unset, it is not asked for.
        std::optional<GoBackOffer>* withdrawn = nullptr;
        EndpointPace* pace = nullptr;
    };

    static Result<std::optional<Update>> check(const Copy& copy) {
        Settings settings;
        for (const auto& path : copy.paths)
            settings.endpoints.push_back(server->url(path));
        settings.pubkey = primary->pubkey();
        settings.additional_pubkeys = {additional->pubkey()};
        settings.manifest_signature = copy.rule;
        CheckContext context;
        context.current_version = *parse_version(copy.version);
        context.extra_ca_file = server->ca_file();
        context.app_name = "QuorBel";
        if (copy.withdrawn)
            context.withdrawn = [out = copy.withdrawn](const GoBackOffer& back) { *out = back; };
        context.now = [now = copy.now] { return now; };
        context.pace = copy.pace;
        context.vouch = manifest_vouch(settings.trusted_pubkeys(), "QuorBel");
        if (copy.data) {
            auto folder = *copy.data;
            context.trust = {[folder] { return read_manifest_trust(folder); },
                             [folder](uint64_t sequence) { keep_manifest_trust(folder, sequence); }};
            if (copy.keeps_manifest) {
                auto limit = Limits{}.manifest_bytes;
                context.manifests = {[folder, limit] { return read_kept_manifest(folder, limit); },
                                     [folder](const KeptManifest& kept) { keep_manifest(folder, kept); },
                                     [folder] { forget_kept_manifest(folder); }};
            }
        }
        CheckOptions options;
        options.user_asked = copy.user_asked;
        return check_for_update(settings, options, context);
    }

    static std::string outcome(const Result<std::optional<Update>>& result) {
        if (!result)
            return (result.error().is(ErrorKind::Stale) ? "stale: " : "") + result.error().text();
        return *result ? "<update " + (*result)->offer.version.text() + ">" : "<null>";
    }

    static std::string record_in(const fs::path& folder) {
        auto record = read_manifest_trust(folder);
        if (record.kind == TrustRecord::Kind::None)
            return "<none>";
        if (record.kind == TrustRecord::Kind::Damaged)
            return "<damaged>";
        return std::to_string(record.sequence);
    }

    static inline NginxServer* server;
};

ordered_json halted(ordered_json manifest) {
    manifest["rollout"] = {
        {"start", "2026-12-01T00:00:00Z"}, {"steps", {{{"hours", 0}, {"percent", 100}}}}, {"halted", true}};
    return manifest;
}

} // namespace

// The release tool's manifest is taken and its sequence remembered, a halted one's too; after it, neither
// the same manifest stripped of its signature nor an older one served again to lift the halt is taken, and
// the next endpoint's answer is what counts.
TEST_F(SignedCheck, ACopyThatAcceptedASignedManifestTakesNoUnsignedOrOlderOne) {
    TempDir data;
    Copy copy{data.path()};
    struct Step {
        std::string name;
        std::string published;
        std::string outcome;
        std::string record;
    };
    const Step steps[] = {
        {"unsigned, before any signed one", manifest_of("0.2.0", 1).dump(), "<update 0.2.0>", "<none>"},
        {"signed", signed_by(manifest_of("0.2.0", 100)), "<update 0.2.0>", "100"},
        {"stripped", manifest_of("0.2.0", 100).dump(),
         "the manifest is not signed, and this copy has accepted a signed one: every later one must be "
         "signed",
         "100"},
        {"halted", signed_by(halted(manifest_of("0.2.0", 200))), "<null>", "200"},
        {"the manifest before the halt served again", signed_by(manifest_of("0.2.0", 100)),
         "the manifest's sequence 100 is below 200, the highest this copy has accepted: an older manifest "
         "was "
         "served again",
         "200"},
        {"the halt lifted by a newer one", signed_by(manifest_of("0.2.0", 300)), "<update 0.2.0>", "300"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        server->put("latest.json", step.published);
        EXPECT_EQ(outcome(check(copy)), step.outcome);
        EXPECT_EQ(record_in(data.path()), step.record);
    }
}

// A refused manifest is no manifest: the next endpoint is asked, and its answer counts (a mirror that
// tampered with the manifest, the origin that did not). When none reads, the last refusal is the check's.
TEST_F(SignedCheck, ARefusedManifestPassesToTheNextEndpoint) {
    auto good = signed_by(manifest_of("0.2.0", 5));
    auto tampered = good;
    tampered.replace(tampered.find("Fixes"), 5, "Fixed");
    server->put("tampered.json", tampered);
    server->put("stripped.json", manifest_of("0.2.0", 5).dump());
    server->put("latest.json", good);
    struct Row {
        std::vector<std::string> paths;
        std::string outcome;
    };
    const Row rows[] = {
        {{"/tampered.json", "/latest.json"}, "<update 0.2.0>"},
        {{"/latest.json", "/tampered.json"}, "<update 0.2.0>"},
        {{"/tampered.json", "/stripped.json"},
         "the manifest is not signed, and this copy takes only a signed one"},
        {{"/stripped.json", "/tampered.json"},
         "the manifest's signature does not hold for its bytes (InvalidSignature)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.paths));
        Copy copy{std::nullopt, SignatureRule::Required};
        copy.paths = row.paths;
        EXPECT_EQ(outcome(check(copy)), row.outcome);
    }
}

// A manifest kept between starts (read again on a 304) goes through every check a fresh one does: signed
// bytes changed on disk, or a sequence below what the copy accepted since, refuse it, and it is forgotten.
TEST_F(SignedCheck, AKeptManifestIsWeighedAgain) {
    auto published = signed_by(manifest_of("0.2.0", 10));
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> meanwhile;
        std::string outcome;
    };
    const Row rows[] = {
        {"as it was", [](const fs::path&) {}, "<update 0.2.0>"},
        {"its notes changed on disk",
         [](const fs::path& folder) {
             auto kept = read_kept_manifest(folder, Limits{}.manifest_bytes).value();
             kept.body.replace(kept.body.find("Fixes"), 5, "Fixed");
             ASSERT_TRUE(keep_manifest(folder, kept));
         },
         "the manifest's signature does not hold for its bytes (InvalidSignature)"},
        {"a higher sequence accepted since",
         [](const fs::path& folder) { ASSERT_TRUE(keep_manifest_trust(folder, 11)); },
         "the manifest's sequence 10 is below 11, the highest this copy has accepted: an older manifest was "
         "served again"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir data;
        Copy copy{data.path(), SignatureRule::Required};
        copy.keeps_manifest = true;
        server->put("latest.json", published);
        ASSERT_EQ(outcome(check(copy)), "<update 0.2.0>");
        ASSERT_TRUE(read_kept_manifest(data.path(), Limits{}.manifest_bytes));
        row.meanwhile(data.path());
        server->requests();
        EXPECT_EQ(outcome(check(copy)), row.outcome);
        auto seen = server->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].status, 304);
        bool kept = read_kept_manifest(data.path(), Limits{}.manifest_bytes).has_value();
        EXPECT_EQ(kept, row.outcome == "<update 0.2.0>") << "a refused kept manifest is forgotten";
    }
}

// An expired manifest still offers a newer release, and its halt still holds it back; when it offers
// nothing the check does not say "up to date" but that it cannot tell, on standard error and in its failure
// of kind Stale. A clock a year ahead sees every manifest expired; a year behind, an expired one as fresh.
TEST_F(SignedCheck, AnExpiredManifestThatOffersNothingCannotSayUpToDate) {
    const std::string cannot_tell =
        "the update server's answer expired on 2027-01-19; QuorBel cannot tell whether it is up to date";
    struct Row {
        std::string name;
        ordered_json manifest;
        WallTime now;
        std::string outcome;
    };
    const Row rows[] = {
        {"fresh, nothing new", manifest_of("0.1.10", 5), fresh, "<null>"},
        {"expired, nothing new", manifest_of("0.1.10", 5), stale, "stale: " + cannot_tell},
        {"expired, a newer release", manifest_of("0.2.0", 5), stale, "<update 0.2.0>"},
        {"expired, a newer release halted", halted(manifest_of("0.2.0", 5)), stale, "stale: " + cannot_tell},
        {"a clock a year ahead, nothing new", manifest_of("0.1.10", 5), year_ahead, "stale: " + cannot_tell},
        {"a clock a year ahead, a newer release", manifest_of("0.2.0", 5), year_ahead, "<update 0.2.0>"},
        {"a clock a year behind, long expired", manifest_of("0.1.10", 5, "2026-01-01T00:00:00Z"), year_behind,
         "<null>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir data;
        server->put("latest.json", signed_by(row.manifest));
        ::testing::internal::CaptureStderr();
        auto result = outcome(check({data.path(), SignatureRule::Required, row.now}));
        auto said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, row.outcome);
        EXPECT_EQ(said, row.outcome.starts_with("stale") ? cannot_tell + "\n" : "");
        EXPECT_EQ(record_in(data.path()), "5") << "an expired manifest is accepted all the same";
    }
}

// A copy that asks no endpoint because every one said "later" has no fresh answer either: when the last one
// it accepted has expired, it says so on standard error while it waits, and fails as a wait does.
TEST_F(SignedCheck, ACopyWhoseLastAnswerExpiredSaysSoWhileItWaits) {
    struct EveryoneWaits final : EndpointPace {
        std::optional<Deferral> deferral(const std::string&, WallTime) override {
            return Deferral{std::chrono::hours(2), true};
        }
        void heard(const std::string&, const ServerWord&, WallTime) override {}
    } waits;
    const std::string later = "The update server asked QuorBel to check again later (in about 2 hours).";
    const std::string cannot_tell =
        "the update server's answer expired on 2027-01-19; QuorBel cannot tell whether it is up to date\n";
    for (auto [name, now, said] : {std::tuple{"while the last answer holds", fresh, std::string()},
                                   std::tuple{"once it has expired", stale, cannot_tell}}) {
        SCOPED_TRACE(name);
        TempDir data;
        Copy copy{data.path(), SignatureRule::Required};
        copy.keeps_manifest = true;
        server->put("latest.json", signed_by(manifest_of("0.1.10", 5)));
        ASSERT_EQ(outcome(check(copy)), "<null>");
        copy.pace = &waits;
        copy.now = now;
        server->requests();
        ::testing::internal::CaptureStderr();
        auto result = check(copy);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), said);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(ErrorKind::Later));
        EXPECT_EQ(result.error().text(), later);
        EXPECT_TRUE(server->requests().empty());
    }
}

// Whatever stands where the record should be, other than a regular file in its format, is a damaged record:
// never followed, never blocked on, never taken as none. It lets no unsigned and no expired manifest through;
// a fresh signed one is taken, and its record replaces what stood there (a link, not what it points to).
TEST_F(SignedCheck, ARecordReplacedByALinkAFifoOrGarbageIsDamaged) {
    struct Row {
        std::string name;
        std::function<void(const fs::path& record, const fs::path& elsewhere)> make;
        bool replaced; // by the record of the fresh manifest
    };
    const Row rows[] = {
        {"a link to a good record",
         [](const fs::path& record, const fs::path& elsewhere) {
             write_text(elsewhere, manifest_trust_text(1));
             fs::create_symlink(elsewhere, record);
         },
         true},
        {"a FIFO",
         [](const fs::path& record, const fs::path&) { ASSERT_EQ(mkfifo(record.c_str(), 0600), 0); }, true},
        {"garbage", [](const fs::path& record, const fs::path&) { write_text(record, "\x01\x02garbage"); },
         true},
        {"an empty file", [](const fs::path& record, const fs::path&) { write_text(record, ""); }, true},
        {"a record cut short",
         [](const fs::path& record, const fs::path&) {
             auto text = manifest_trust_text(1);
             text.pop_back();
             write_text(record, text);
         },
         true},
        {"a folder", [](const fs::path& record, const fs::path&) { fs::create_directories(record / "x"); },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir data, other;
        auto record = data / std::string(manifest_trust_file_name);
        auto elsewhere = other / "record";
        row.make(record, elsewhere);
        FifoFreer freer(record);
        EXPECT_EQ(record_in(data.path()), "<damaged>");
        Copy copy{data.path()};
        server->put("latest.json", manifest_of("0.2.0", 5).dump());
        EXPECT_NE(outcome(check(copy)).find("record of the signed manifests it accepted is damaged"),
                  std::string::npos);
        server->put("latest.json", signed_by(manifest_of("0.2.0", 5)));
        copy.now = stale;
        EXPECT_NE(outcome(check(copy)).find("the manifest has expired"), std::string::npos);
        copy.now = fresh;
        EXPECT_EQ(outcome(check(copy)), "<update 0.2.0>");
        EXPECT_FALSE(freer.finish()) << "the check blocked on the FIFO";
        EXPECT_EQ(record_in(data.path()), row.replaced ? "5" : "<damaged>");
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(read_text(elsewhere), manifest_trust_text(1)) << "the link was followed";
        }
    }
}

// "off", and "whenPresent" in a copy that has never accepted a signed manifest, read an unsigned manifest as
// before and remember nothing; "off" does not look at a signature at all.
TEST_F(SignedCheck, OffAndWhenPresentReadAnUnsignedManifestAsBefore) {
    struct Row {
        std::string name;
        SignatureRule rule;
        std::string published;
        std::optional<uint64_t> record_before;
        std::string outcome;
        std::string record_after;
    };
    const Row rows[] = {
        {"whenPresent", SignatureRule::WhenPresent, manifest_of("0.2.0", 5).dump(), std::nullopt,
         "<update 0.2.0>", "<none>"},
        {"whenPresent, a manifest without the new members", SignatureRule::WhenPresent,
         R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://dl.example/a.tar.gz","signature":"c2ln"}}})",
         std::nullopt, "<update 0.2.0>", "<none>"},
        {"off", SignatureRule::Off, manifest_of("0.2.0", 5).dump(), std::nullopt, "<update 0.2.0>", "<none>"},
        {"off, a copy that has seen signed ones", SignatureRule::Off, manifest_of("0.2.0", 5).dump(), 9,
         "<update 0.2.0>", "9"},
        {"off, a signature that does not hold", SignatureRule::Off,
         signed_by(manifest_of("0.2.0", 5), {stranger}), std::nullopt, "<update 0.2.0>", "<none>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir data;
        if (row.record_before) {
            ASSERT_TRUE(keep_manifest_trust(data.path(), *row.record_before));
        }
        server->put("latest.json", row.published);
        EXPECT_EQ(outcome(check({data.path(), row.rule})), row.outcome);
        EXPECT_EQ(record_in(data.path()), row.record_after);
    }
}

// The record only rises: of two checks that accepted manifests, the one that keeps its sequence last cannot
// lower what the other kept. A damaged record is replaced by any.
TEST(ManifestTrustFile, OnlyRises) {
    TempDir data;
    auto record = data / std::string(manifest_trust_file_name);
    const std::pair<uint64_t, uint64_t> rows[] = {{10, 10}, {7, 10}, {10, 10}, {12, 12}};
    for (auto [kept, now] : rows) {
        ASSERT_TRUE(keep_manifest_trust(data.path(), kept));
        auto read = read_manifest_trust(data.path());
        EXPECT_EQ(read.kind, TrustRecord::Kind::Signed) << kept;
        EXPECT_EQ(read.sequence, now) << kept;
    }
    // A data folder that is a file holds no record, and none can be kept there.
    write_text(data / "file", "");
    EXPECT_EQ(read_manifest_trust(data / "file").kind, TrustRecord::Kind::None);
    EXPECT_FALSE(keep_manifest_trust(data / "file", 3));
    write_text(record, "quorbel-manifest-trust 1\nsequence 99999999999999999999\n");
    EXPECT_EQ(read_manifest_trust(data.path()).kind, TrustRecord::Kind::Damaged);
    ASSERT_TRUE(keep_manifest_trust(data.path(), 3));
    EXPECT_EQ(read_text(record), manifest_trust_text(3));
}

namespace {

// 0.2.0 withdrawn back to 0.1.10, with 0.1.10's entry for this platform as the release tool writes it.
ordered_json withdrawing(ordered_json manifest, const std::string& to = "0.1.10",
                         const std::string& platform = "linux-x86_64") {
    manifest["withdrawn"] = {
        {{"version", "0.2.0"},
         {"to", to},
         {"reason", "it loses drafts"},
         {"platforms",
          {{platform,
            {{"url", "https://dl.example/app-" + to + ".tar.gz"}, {"signature", "c2ln"}, {"size", 10}}}}}}};
    return manifest;
}

std::string told(const std::optional<GoBackOffer>& back) {
    if (!back)
        return "<stays>";
    return back->from + " back to " + back->to.text() + ": " + back->reason + " (" +
           (back->archive ? back->archive->url : "no archive") + ")";
}

} // namespace

// A withdrawal takes a copy back only when the primary key signed it and it has not expired, only from the
// release it names and only to an earlier one; a newer release offered goes first. A manifest that carries
// one signed by an additional key alone is refused whole (a retired key must not force a downgrade), and the
// withdrawn release is offered to nobody.
TEST_F(SignedCheck, AWithdrawalTakesACopyBackOnlyOnThePrimaryKeysFreshWord) {
    const std::string back = "0.2.0 back to 0.1.10: it loses drafts (https://dl.example/app-0.1.10.tar.gz)";
    const std::string cannot_tell =
        "stale: the update server's answer expired on 2027-01-19; QuorBel cannot tell "
        "whether it is up to date";
    auto malformed = manifest_of("0.2.0", 5);
    malformed["withdrawn"] = {{{"version", "0.2.0"}}};
    struct Row {
        std::string name;
        std::string body;
        std::string running;
        WallTime now;
        std::string outcome;
        std::string told;
    };
    const Row rows[] = {
        {"signed by pubkey", signed_by(withdrawing(manifest_of("0.2.0", 5))), "0.2.0", fresh, "<null>", back},
        {"signed by an additional key, then pubkey",
         signed_by(withdrawing(manifest_of("0.2.0", 5)), {additional, primary}), "0.2.0", fresh, "<null>",
         back},
        {"no entry for this platform",
         signed_by(withdrawing(manifest_of("0.2.0", 5), "0.1.10", "darwin-aarch64")), "0.2.0", fresh,
         "<null>", "0.2.0 back to 0.1.10: it loses drafts (no archive)"},
        {"unsigned", withdrawing(manifest_of("0.2.0", 5)).dump(), "0.2.0", fresh, "<null>", "<stays>"},
        {"expired", signed_by(withdrawing(manifest_of("0.2.0", 5))), "0.2.0", stale, cannot_tell, "<stays>"},
        {"signed by an additional key alone", signed_by(withdrawing(manifest_of("0.2.0", 5)), {additional}),
         "0.2.0", fresh,
         "the manifest carries `withdrawn` but is not signed by this copy's primary key (`pubkey`)",
         "<stays>"},
        {"malformed, signed by an additional key", signed_by(malformed, {additional}), "0.2.0", fresh,
         "the manifest carries `withdrawn` but is not signed by this copy's primary key (`pubkey`)",
         "<stays>"},
        {"malformed, signed by pubkey", signed_by(malformed), "0.2.0", fresh, "<null>", "<stays>"},
        {"to a newer release", signed_by(withdrawing(manifest_of("0.2.0", 5), "0.3.0")), "0.2.0", fresh,
         "<null>", "<stays>"},
        {"to the running release", signed_by(withdrawing(manifest_of("0.2.0", 5), "0.2.0")), "0.2.0", fresh,
         "<null>", "<stays>"},
        {"another release withdrawn", signed_by(withdrawing(manifest_of("0.2.0", 5))), "0.1.9", fresh,
         "<null>", "<stays>"},
        {"a newer release offered", signed_by(withdrawing(manifest_of("0.2.1", 5))), "0.2.0", fresh,
         "<update 0.2.1>", "<stays>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server->put("latest.json", row.body);
        std::optional<GoBackOffer> withdrawn;
        Copy copy{std::nullopt, SignatureRule::WhenPresent, row.now};
        copy.version = row.running;
        copy.withdrawn = &withdrawn;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(outcome(check(copy)), row.outcome);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(told(withdrawn), row.told);
    }
}

// The withdrawn release is offered to no copy, whatever signs the manifest; the one it goes back to, or a
// later one, is offered as ever.
TEST_F(SignedCheck, AWithdrawnReleaseIsNeverOffered) {
    struct Row {
        std::string name;
        std::string body;
        std::string outcome;
    };
    const Row rows[] = {
        {"signed", signed_by(withdrawing(manifest_of("0.2.0", 5))), "<null>"},
        {"unsigned", withdrawing(manifest_of("0.2.0", 5)).dump(), "<null>"},
        {"a later release", signed_by(withdrawing(manifest_of("0.2.1", 5))), "<update 0.2.1>"},
        {"nothing withdrawn", signed_by(manifest_of("0.2.0", 5)), "<update 0.2.0>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server->put("latest.json", row.body);
        EXPECT_EQ(outcome(check({std::nullopt, SignatureRule::WhenPresent, fresh, false, true})),
                  row.outcome);
    }
}
