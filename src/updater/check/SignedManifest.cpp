// The signature member found by walking the bytes, and the rules a signed manifest is held to.
#include "updater/check/SignedManifest.h"

#include "base/Json.h"

#include <chrono>
#include <cstdio>

namespace quorbel::updater {

using nlohmann::ordered_json;

namespace {

// Finds the signature member in a manifest's raw bytes and decides whether a copy may act on that
// manifest. weigh_signature drives the work: split_manifest_signature walks the top-level members,
// has signatures_in read the array and rebuilds the signed bytes, and then the sequence and expiry
// are held against the trust record. The walk keeps to offsets in the caller's bytes, because
// parsing and writing the document again could change bytes the signature covers. No state is kept
// here: the record, the clock and the key check are all passed in.
constexpr auto npos = std::string_view::npos;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Gives text.size() when only blanks are left, so callers test that bound before they read the
// byte.
std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at]))
        ++at;
    return at;
}

// Just past the string whose opening quote is at `at`; npos when it does not end.
std::size_t past_string(std::string_view text, std::size_t at) {
    for (auto i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return npos;
}

// Just past the value that starts at `at`: a string, an array or object with everything inside it (strings
// skipped whole, so that a bracket inside one counts for nothing), or a number or word up to what ends it.
std::size_t past_value(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return npos;
    char first = text[at];
    if (first == '"')
        return past_string(text, at);
    if (first != '[' && first != '{') {
        auto end = at;
        while (end < text.size() && !is_blank(text[end]) && text[end] != ',' && text[end] != '}' &&
               text[end] != ']')
            ++end;
        // Nothing consumed means the value is absent, as in `{"a":,}`.
        return end == at ? npos : end;
    }
    // One counter serves both kinds of bracket, which is enough because valid JSON nests them
    // properly. In `[{"a":1}]` it goes 1, 2, 1, 0 and the result is 9. The first byte is an
    // opening bracket, so the counter is at least 1 before any decrement.
    std::size_t depth = 0;
    for (auto i = at; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            auto end = past_string(text, i);
            if (end == npos)
                return npos;
            // Lands on the closing quote; the loop's own increment then steps past it.
            i = end - 1;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
            return i + 1;
        }
    }
    return npos;
}

// Whether a member's name, as written with its quotes, is the signature's: escapes spell the same name too.
bool names_signature(std::string_view quoted) {
    constexpr std::string_view plain = "\"manifestSignature\"";
    if (quoted == plain)
        return true;
    // Without an escape, no other spelling can give the same name, so the parser is needed only
    // for names with a backslash.
    if (quoted.find('\\') == npos)
        return false;
    auto name = ordered_json::parse(quoted, nullptr, false);
    return name.is_string() && name.get_ref<const std::string&>() == manifest_signature_member;
}

Result<std::vector<std::string>> signatures_in(std::string_view array) {
    if (array.empty() || array.front() != '[')
        return failure("the manifest's `manifestSignature` is not an array");
    std::vector<std::string> signatures;
    auto i = skip_blanks(array, 1);
    while (i < array.size() && array[i] != ']') {
        if (array[i] != '"')
            return failure("the manifest's `manifestSignature` holds something other than a string");
        auto end = past_string(array, i);
        if (end == npos)
            return failure("the manifest's `manifestSignature` is malformed");
        // Leaves out both quotes: for `"abc"`, end is i + 5 and the length is 3.
        auto text = array.substr(i + 1, end - i - 2);
        if (text.size() > max_manifest_signature_bytes)
            return failure("a signature in the manifest's `manifestSignature` is longer than " +
                           std::to_string(max_manifest_signature_bytes) + " bytes");
        // With no escapes, the bytes between the quotes are already the string's value and need no
        // decoding.
        if (text.find('\\') != npos)
            return failure("a signature in the manifest's `manifestSignature` is not base64");
        // Tested before the append, so the eighth signature is still taken and a ninth fails.
        if (signatures.size() == max_manifest_signatures)
            return failure("the manifest's `manifestSignature` holds more than " +
                           std::to_string(max_manifest_signatures) + " signatures");
        signatures.emplace_back(text);
        i = skip_blanks(array, end);
        if (i < array.size() && array[i] == ',')
            i = skip_blanks(array, i + 1);
    }
    if (signatures.empty())
        return failure("the manifest's `manifestSignature` holds no signature");
    return signatures;
}

} // namespace

Result<std::optional<SignatureMember>> split_manifest_signature(std::string_view body) {
    auto malformed = [] { return failure("the manifest is malformed where its members are"); };
    // A byte order mark before the document, which the JSON reader passes over too.
    auto i = skip_blanks(body, body.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    // An empty body or a document that is not an object counts as unsigned, not as an error;
    // weigh_signature then applies its rule for unsigned manifests.
    if (i == body.size() || body[i] != '{')
        return std::optional<SignatureMember>();
    i = skip_blanks(body, i + 1);
    std::optional<std::pair<std::size_t, std::size_t>>
        found; // the member's value: its first byte, past its last
    bool after_it = false;
    // The walk goes on to the end of the object even after a match, since only that shows a second
    // signature member or a member that follows it.
    while (i < body.size() && body[i] != '}') {
        if (body[i] != '"')
            return malformed();
        auto name_end = past_string(body, i);
        if (name_end == npos)
            return malformed();
        auto name = body.substr(i, name_end - i);
        i = skip_blanks(body, name_end);
        if (i == body.size() || body[i] != ':')
            return malformed();
        auto value = skip_blanks(body, i + 1);
        auto value_end = past_value(body, value);
        if (value_end == npos)
            return malformed();
        if (names_signature(name)) {
            if (found)
                return failure("the manifest has more than one `manifestSignature`");
            found = {value, value_end};
        } else if (found) {
            // Set by any other member that comes later; whitespace alone after the signature does
            // not count.
            after_it = true;
        }
        i = skip_blanks(body, value_end);
        if (i < body.size() && body[i] == ',')
            i = skip_blanks(body, i + 1);
    }
    if (!found)
        return std::optional<SignatureMember>();
    if (after_it)
        return failure("the manifest's `manifestSignature` is not its last member");
    auto [value, value_end] = *found;
    SignatureMember member;
    member.signatures = TRY(signatures_in(body.substr(value, value_end - value)));
    // What was signed: the same bytes with "[]" as the member's value, everything around it untouched.
    member.signed_bytes.reserve(body.size());
    // Keeps everything through the opening bracket and resumes at the closing one:
    // `{"v":1,"manifestSignature":["AB"]}` gives `{"v":1,"manifestSignature":[]}`. Blanks inside
    // the brackets go too, while a byte order mark stays. This must follow signatures_in, which
    // has made sure the value is an array.
    member.signed_bytes.append(body.substr(0, value + 1)).append(body.substr(value_end - 1));
    return std::optional<SignatureMember>(std::move(member));
}

Result<uint64_t> read_manifest_sequence(const ordered_json& value) {
    // The parser stores -1 as signed and 5.0 as floating point, so both fail the type test, which
    // has to come before get.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > max_manifest_sequence)
        return failure("the manifest's `sequence` is not an integer from 0 to " +
                       std::to_string(max_manifest_sequence));
    return value.get<uint64_t>();
}

Result<DateTime> read_manifest_expiry(const ordered_json& value) {
    if (!value.is_string())
        return failure("the manifest's `expires` is not a date-time");
    auto parsed = parse_rfc3339(value.get_ref<const std::string&>());
    if (!parsed)
        return failure("the manifest's `expires`: " + parsed.error());
    return *parsed;
}

// The expiry second itself counts as expired: with an expiry at 12:00:00, 11:59:59.9 floors to
// 11:59:59 and is still in time, while 12:00:00.0 is not.
bool expired(const SignedWord& word, WallTime now) {
    // In seconds: a year the date can name may lie beyond what the clock's own resolution holds.
    return std::chrono::floor<std::chrono::seconds>(now) >= instant_of(word.expires);
}

// Weighs the rule first, then the signature, then the record. Errors held in `sequence` and
// `expires` surface only once a signature member is found, so an unsigned manifest is never
// refused here for a bad one.
Result<std::optional<SignedWord>> weigh_signature(std::string_view body,
                                                  const std::optional<Result<uint64_t>>& sequence,
                                                  const std::optional<Result<DateTime>>& expires,
                                                  SignatureRule rule, const TrustRecord& record,
                                                  const ManifestVouch& vouch, WallTime now) {
    if (rule == SignatureRule::Off)
        return std::optional<SignedWord>();
    auto member = TRY(split_manifest_signature(body));
    if (!member) {
        if (rule == SignatureRule::Required)
            return failure("the manifest is not signed, and this copy takes only a signed one");
        if (record.kind == TrustRecord::Kind::Signed)
            return failure("the manifest is not signed, and this copy has accepted a signed one: every later "
                           "one must be signed");
        if (record.kind == TrustRecord::Kind::Damaged)
            return failure("the manifest is not signed, and this copy's record of the signed manifests it "
                           "accepted is damaged (" +
                           record.damage + "): it takes only a signed one");
        // Reached only under "whenPresent" with a record that has never seen a signed manifest.
        return std::optional<SignedWord>();
    }
    if (!sequence)
        return failure("the manifest is signed but has no `sequence`");
    if (!expires)
        return failure("the manifest is signed but has no `expires`");
    SignedWord word;
    // The empty optional, handled above, means the member is absent; the Result inside carries the
    // error of one that is present but did not read.
    word.sequence = TRY(*sequence);
    word.expires = TRY(*expires);
    // Calling an empty std::function would throw, so a missing verifier becomes a refusal.
    if (!vouch)
        return failure("this copy cannot verify the manifest's signature");
    word.key = TRY(vouch(*member, word.sequence));
    // Equal sequences pass, so the same manifest can be fetched again: with 7 on record, 7 and 8
    // are taken and 6 is refused.
    if (record.kind == TrustRecord::Kind::Signed && word.sequence < record.sequence)
        return failure("the manifest's sequence " + std::to_string(word.sequence) + " is below " +
                       std::to_string(record.sequence) +
                       ", the highest this copy has accepted: an older manifest was served again");
    // With an intact record, an expired manifest is not refused here; it is returned with its
    // `expires`, which the caller can test through expired().
    if (record.kind == TrustRecord::Kind::Damaged && expired(word, now))
        return failure("the manifest has expired, and this copy's record of the signed manifests it accepted "
                       "is damaged (" +
                       record.damage + "): only a manifest that has not expired can be taken");
    return std::optional<SignedWord>(word);
}

std::string expired_answer_text(std::string_view app_name, const DateTime& expires) {
    auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(instant_of(expires)));
    char date[32];
    // The casts are needed because a variadic call cannot format the chrono calendar types.
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return "the update server's answer expired on " + std::string(date) + "; " + std::string(app_name) +
           " cannot tell whether it is up to date";
}

} // namespace quorbel::updater
