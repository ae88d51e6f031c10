// The kept manifest's file format: what it writes reads back the same, and a text that is not exactly that
// is no kept manifest.
#include "updater/core/KeptManifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

using namespace quorbel::updater;

namespace {

// The default body holds `0.2.0` because a row of the refusal test swaps it for `0.3.0`: the
// length stays the same, so only the sum can tell the difference.
KeptManifest kept(std::optional<std::string> etag, std::optional<std::string> last_modified,
                  std::string body = R"({"version":"0.2.0"})") {
    return {"https://updates.example/latest.json", std::move(etag), std::move(last_modified),
            std::move(body)};
}

} // namespace

TEST(KeptManifestFile, ReadsBackWhatItWrote) {
    // sodium_init gives 1 when an earlier test already initialised it and -1 on failure, so
    // anything from 0 up will do.
    ASSERT_GE(sodium_init(), 0);
    const KeptManifest rows[] = {
        kept("\"66f1a2-3c2\"", std::nullopt),
        kept(std::nullopt, "Mon, 23 Sep 2024 10:00:00 GMT"),
        kept("W/\"66f1a2-3c2\"", "Mon, 23 Sep 2024 10:00:00 GMT"),
        // The body is kept as it came, blank lines and all.
        kept("\"a\"", std::nullopt, "{\n\n\"version\": \"0.2.0\"\n}\n\n"),
        kept("\"a\"", std::nullopt, ""),
    };
    for (const auto& row : rows) {
        auto text = kept_manifest_text(row);
        // A refused text parses to an empty optional, which equals no row, so this covers both
        // refusal and a changed field.
        EXPECT_EQ(parse_kept_manifest(text), row) << text;
    }
}

TEST(KeptManifestFile, RefusesEveryOtherText) {
    ASSERT_GE(sodium_init(), 0);
    auto good = kept_manifest_text(kept("\"a\"", "Mon, 23 Sep 2024 10:00:00 GMT"));
    // The rows below are edits of this text, so their refusals mean something only if it is
    // accepted unedited.
    ASSERT_TRUE(parse_kept_manifest(good));
    auto header_end = good.find("\n\n");
    auto with_line = [&](const std::string& line) {
        auto text = good;
        // `header_end` is the newline that ends the last header line; one past it, the new line
        // still falls before the blank line and so counts as header, not body.
        text.insert(header_end + 1, line + "\n");
        return text;
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        auto text = good;
        // Changes the first occurrence only, and `from` must occur: `find` would otherwise give
        // npos and `replace` would throw.
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Row {
        std::string name;
        std::string text;
    };
    // The row without a sum cuts from `sum ` up to the blank line, so it relies on the sum being
    // the last header line.
    const Row rows[] = {
        {"empty", ""},
        {"the header alone", good.substr(0, header_end + 1)},
        {"another format", replaced("quorbel-manifest 1", "quorbel-manifest 2")},
        {"an unknown line", with_line("colour blue")},
        {"a line without a value", with_line("etag")},
        {"a repeated validator", with_line("etag \"b\"")},
        {"a repeated url", with_line("url https://elsewhere.example/latest.json")},
        {"a validator with a control character", replaced("etag \"a\"", "etag \"a\x01\"")},
        {"a length that is not a number", replaced("length ", "length x")},
        {"a body longer than its length", good + "}"},
        {"a body shorter than its length", good.substr(0, good.size() - 1)},
        {"a body that is not the one summed", replaced("0.2.0", "0.3.0")},
        {"no url", replaced("url https://updates.example/latest.json\n", "")},
        {"no validator", kept_manifest_text(kept(std::nullopt, std::nullopt))},
        {"no sum", good.substr(0, good.find("sum ")) + good.substr(header_end + 1)},
    };
    for (const auto& row : rows)
        EXPECT_FALSE(parse_kept_manifest(row.text)) << row.name;
}
