/*
 * Checks how a URL becomes a reply: which asset answers, under which content type, with which
 * headers and which content security policy. Whole requests go through get(), which builds the URL
 * and calls serve_page on either the compiled-in assets or a FixtureTable made from literal text.
 * The rules for names, types and policies are also tested by calling their functions directly.
 * Several tests compare header lists by position, so the order of the headers counts as part of
 * the behaviour. A fixture whose hashes are set after construction needs rebuild() before it
 * serves a request.
 */
#include "shell/PageServer.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace quorbel;

namespace {

// Serves both as the prefix of the requested URLs and as the value expected in
// Access-Control-Allow-Origin.
constexpr std::string_view origin = "quorbel://localhost";

std::vector<uint8_t> brotli(std::string_view text) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Passed in as the room available and overwritten with the number of bytes written; the resize
    // below then cuts off the unused tail, which would otherwise be stored as part of the asset.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// A small asset table built in the test: (key, content) pairs, compressed like the real one; a content of
// "<corrupt>" is stored as bytes that do not decompress.
struct FixtureTable {
    // keys and data are parallel: data[i] is the compressed content of keys[i]. files, per_file
    // and table are derived from them and from the two hash lists, and only rebuild() brings them
    // up to date.
    std::vector<std::string> keys;
    std::vector<std::vector<uint8_t>> data;
    std::vector<Asset> files;
    std::vector<CspHash> global;
    std::vector<std::vector<CspHash>> own;
    std::vector<AssetHashes> per_file;
    AssetTable table;

    explicit FixtureTable(std::vector<std::pair<std::string, std::string>> contents) {
        for (auto& [key, content] : contents) {
            keys.push_back(key);
            data.push_back(content == "<corrupt>" ? std::vector<uint8_t>{0x1b, 0xff, 0x00, 0x42}
                                                  : brotli(content));
        }
        // Runs after the loop, once keys and data have stopped growing, so the entries are made
        // from the finished vectors.
        rebuild();
    }

    void rebuild() {
        files.clear();
        for (std::size_t i = 0; i < keys.size(); ++i)
            files.push_back({keys[i], data[i]});
        per_file.clear();
        // own pairs with keys by position and may be shorter: with one entry, only the first file
        // gets hashes of its own. It must not be longer than keys, which is indexed alongside it.
        for (std::size_t i = 0; i < own.size(); ++i)
            per_file.push_back({keys[i], own[i]});
        table = AssetTable{files, global, per_file};
    }
};

const AssetTable& real() {
    return embedded_assets();
}

// Finds a compiled-in file whose name has a variable middle part, such as "/assets/index-*.js", so
// the tests don't fix that part. The first match wins. Without a match the test is marked failed
// but carries on with an empty key.
std::string real_key(std::string_view prefix, std::string_view suffix) {
    for (const auto& file : real().files) {
        if (file.key.starts_with(prefix) && file.key.ends_with(suffix))
            return std::string(file.key);
    }
    ADD_FAILURE() << "no page file " << prefix << "*" << suffix;
    return {};
}

// Returns the first value whose name matches exactly, case included. The "<absent>" marker keeps a
// missing header distinct from one that is present with an empty value.
std::string header(const PageResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return "<absent>";
}

// The path is appended to the origin as it stands, so "" requests the bare origin and escapes,
// queries and fragments reach the server undecoded. The tests that leave the table null expect
// answers from the compiled-in assets.
PageResponse get(std::string_view path, const SecurityConfig& security = {},
                 const AssetTable* table = nullptr, std::string method = "GET") {
    PageServerSetup setup;
    setup.assets = table;
    return serve_page({std::move(method), std::string(origin) + std::string(path)}, security, setup);
}

} // namespace

TEST(PageServer, AnswersTheCompiledInPageByTheRequestRules) {
    // The dereference presumes that the compiled-in table holds this key; the expected bodies are
    // read from that same table, so a changed page needs no change here.
    auto document = *real().get("/index.html");
    auto script_key = real_key("/assets/index-", ".js");
    auto style_key = real_key("/assets/index-", ".css");
    struct Case {
        std::string path;
        std::string body;
        std::string content_type;
    };
    for (const auto& c : {
             Case{"/", document, "text/html"},
             Case{"", document, "text/html"},
             Case{"/index.html?x=1#top", document, "text/html"},
             Case{"/index%2Ehtml", document, "text/html"},
             Case{script_key, *real().get(script_key), "text/javascript"},
             Case{style_key, *real().get(style_key), "text/css"},
             Case{"/vite.svg", *real().get("/vite.svg"), "image/svg+xml"},
             Case{"/orvix.svg", *real().get("/orvix.svg"), "image/svg+xml"},
             // Not in the table: the document, typed by its own first bytes...
             Case{"/about", document, "text/html"},
             Case{"/Index.html", document, "text/html"},
             Case{"/assets/", document, "text/html"},
             // ...or by the requested name when that ends with ".svg": no usable icon is delivered.
             Case{"/src/assets/logo.svg", document, "image/svg+xml"},
         }) {
        auto response = get(c.path);
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_EQ(response.body, c.body) << c.path;
        EXPECT_EQ(response.content_type, c.content_type) << c.path;
        // The vectors are compared whole, so an additional header or a swapped pair fails too.
        // With no security settings a successful reply has exactly these two, in this order.
        std::vector<std::pair<std::string, std::string>> headers{
            {"Access-Control-Allow-Origin", std::string(origin)}, {"Content-Type", c.content_type}};
        EXPECT_EQ(response.headers, headers) << c.path;
    }
}

TEST(PageServer, ThePageReferencesItsScriptAndStyleSheetByTheirKeys) {
    auto document = *real().get("/index.html");
    EXPECT_TRUE(document.starts_with("<!doctype html>"));
    EXPECT_NE(document.find("src=\"" + real_key("/assets/index-", ".js") + "\""), std::string::npos);
    EXPECT_NE(document.find("href=\"" + real_key("/assets/index-", ".css") + "\""), std::string::npos);
    // This icon is referenced by the page but is not in the table; a request for it gets the
    // document typed as image/svg+xml, as the test above expects.
    EXPECT_NE(document.find("href=\"/src/assets/logo.svg\""), std::string::npos);
    // The five are the document, its script, its style sheet and the two icons served above;
    // adding or removing an asset means changing this number.
    EXPECT_EQ(real().files.size(), 5u);
}

TEST(PageServer, EveryMethodIsAnsweredLikeGet) {
    for (const char* method : {"POST", "HEAD", "PUT"}) {
        // The body is compared as well, so even HEAD is expected to carry the full content.
        auto response = get("/vite.svg", {}, nullptr, method);
        auto plain = get("/vite.svg");
        EXPECT_EQ(response.status, plain.status) << method;
        EXPECT_EQ(response.headers, plain.headers) << method;
        EXPECT_EQ(response.body, plain.body) << method;
    }
}

TEST(PageServer, FallsBackThroughHtmlAndIndexBeforeTheDocument) {
    FixtureTable fixture({{"/index.html", "<!doctype html><p>home"},
                          {"/guide.html", "<p>guide"},
                          {"/docs/index.html", "<p>docs"},
                          {"/a.js", "let a = 1;"},
                          {"/broken.js", "<corrupt>"},
                          {"/shown.svg", "<!doctype html><p>not an image"},
                          {"/latin1.html", "<p>caf\xe9 \xf0\x9f!"},
                          {"/raw.js", "let s = '\xe9';"}});
    struct Case {
        std::string path;
        std::string body;
        std::string content_type;
    };
    // "/guide" finds "/guide.html", while "/docs" has no such file and goes on to
    // "/docs/index.html"; "/docs/" loses its slash first and ends at the same place. In "/latin1"
    // the lone byte E9 becomes one U+FFFD, and the cut-off pair F0 9F becomes a single one, not
    // two.
    for (const auto& c : {
             Case{"/guide", "<p>guide", "text/html"},
             Case{"/docs", "<p>docs", "text/html"},
             Case{"/docs/", "<p>docs", "text/html"},
             Case{"/a%2Ejs", "let a = 1;", "text/javascript"},
             // A file that does not decompress is absent; the document then answers, typed by its bytes.
             Case{"/broken.js", "<!doctype html><p>home", "text/html"},
             Case{"/shown.svg", "<!doctype html><p>not an image", "image/svg+xml"},
             // A page that is not UTF-8 is served repaired, each broken sequence as U+FFFD; other files as
             // they are.
             Case{"/latin1", "<p>caf\xef\xbf\xbd \xef\xbf\xbd!", "text/html"},
             Case{"/raw.js", "let s = '\xe9';", "text/javascript"},
         }) {
        auto response = get(c.path, {}, &fixture.table);
        EXPECT_EQ(response.status, 200) << c.path;
        EXPECT_EQ(response.body, c.body) << c.path;
        EXPECT_EQ(response.content_type, c.content_type) << c.path;
    }
}

TEST(PageServer, WithoutADocumentTheRequestFailsWith500) {
    // Two ways to have no document: the table lacks "/index.html", or holds it in a form that does
    // not decompress. Both must give the same reply.
    for (auto contents : {std::vector<std::pair<std::string, std::string>>{{"/a.js", "x"}},
                          std::vector<std::pair<std::string, std::string>>{{"/index.html", "<corrupt>"}}}) {
        FixtureTable fixture(contents);
        auto response = get("/missing%20file", {}, &fixture.table);
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(response.content_type, "text/plain");
        // The text names the file after decoding and without its leading slash: "/missing%20file"
        // becomes "missing file".
        EXPECT_EQ(response.body, "asset not found: missing file");
        // The error reply lists Content-Type first, the reverse of a successful reply.
        std::vector<std::pair<std::string, std::string>> headers{
            {"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(origin)}};
        EXPECT_EQ(response.headers, headers);
    }
}

TEST(PageServer, ExtraHeadersComeFirstAndAnInvalidOneFailsTheReply) {
    SecurityConfig security;
    security.extra_headers = {{"X-Frame-Options", "DENY"}, {"Cross-Origin-Opener-Policy", "same-origin"}};
    auto response = get("/vite.svg", security);
    // Two configured headers plus the server's own two; the assertion stops the test before the
    // indexing below could run past the end.
    ASSERT_EQ(response.headers.size(), 4u);
    EXPECT_EQ(response.headers[0], (std::pair<std::string, std::string>{"X-Frame-Options", "DENY"}));
    EXPECT_EQ(response.headers[1].first, "Cross-Origin-Opener-Policy");
    EXPECT_EQ(response.headers[2].first, "Access-Control-Allow-Origin");
    EXPECT_EQ(response.headers[3].first, "Content-Type");

    // A line break in a value would start a second header, here Set-Cookie, and a header name may
    // not contain a space. Either one turns the whole reply into an error instead of being dropped
    // quietly.
    for (auto bad : {std::pair<std::string, std::string>{"X-Split", "a\r\nSet-Cookie: b"},
                     std::pair<std::string, std::string>{"Bad Name", "x"}}) {
        security.extra_headers = {bad};
        auto failed = get("/vite.svg", security);
        EXPECT_EQ(failed.status, 500) << bad.first;
        EXPECT_EQ(failed.content_type, "text/plain");
        EXPECT_FALSE(failed.body.empty());
        // The error reply keeps this header.
        EXPECT_EQ(header(failed, "Access-Control-Allow-Origin"), origin);
    }
}

TEST(RequestedName, FollowsTheUrlRules) {
    struct Case {
        std::string_view url, name;
    };
    // The name ends at the first "?" or "#", and one leading and one trailing slash are dropped,
    // so "//twice" keeps its second slash. %E2%9C%93 decodes to the single character U+2713, while
    // FF and C3 are invalid on their own and each becomes U+FFFD. A "%" without two hex digits
    // stays literal. A URL outside the origin gives "index.html", whatever its path.
    for (const auto& c : {
             Case{"quorbel://localhost/", "index.html"},
             Case{"quorbel://localhost", "index.html"},
             Case{"quorbel://localhost/a/b.js?v=1", "a/b.js"},
             Case{"quorbel://localhost/a#x?y", "a"},
             Case{"quorbel://localhost/dir/", "dir"},
             Case{"quorbel://localhost//twice", "/twice"},
             Case{"quorbel://localhost/%E2%9C%93.txt", "\u2713.txt"},
             Case{"quorbel://localhost/bad%FF%C3", "bad\uFFFD\uFFFD"},
             Case{"quorbel://localhost/50%", "50%"},
             Case{"quorbel://localhost/%zz", "%zz"},
             Case{"quorbel://elsewhere/secret.js", "index.html"},
             Case{"https://example.com/a.js", "index.html"},
         }) {
        EXPECT_EQ(requested_name(c.url, origin), c.name) << c.url;
    }
}

TEST(ContentType, FollowsTheNameUnlessTheBytesSayOtherwise) {
    struct Case {
        std::string_view name, body, type;
    };
    // The length is given because the data contains zero bytes: 8 signature bytes, 3 zeros, "\r"
    // and "IHDR" make 16. Without it the string would end after the first 8.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // The cases fix a precedence: a ".svg" name decides regardless of the bytes, otherwise a type
    // recognised from the bytes wins, then the extension, and an unknown extension gives
    // text/html.
    for (const auto& c : {
             Case{"a.css", "body{}", "text/css"},
             Case{"a.less", "x", "text/css"},
             Case{"a.CSS", "body{}", "text/html"}, // extensions are case-sensitive
             Case{"a.mjs", "export {}", "text/javascript"},
             Case{"a.json", "{}", "application/json"},
             Case{"a.jsonld", "{}", "application/ld+json"},
             Case{"a.csv", "a,b", "text/csv"},
             Case{"a.txt", "hello", "text/plain"},
             Case{"a.bin", "zz", "application/octet-stream"},
             Case{"a.ico", "zz", "image/vnd.microsoft.icon"},
             Case{"README", "hello", "text/html"},
             Case{"css", "x", "text/css"}, // a name without "." is its own extension
             Case{"a.weird", "x", "text/html"},
             Case{"a.txt", std::string_view(png), "image/png"},
             Case{"a.txt", "#!/bin/sh\necho", "text/x-shellscript"},
             Case{"a.txt", "<?xml version=\"1.0\"?><r/>", "text/xml"},
             Case{"a.js", "  <!DOCTYPE html>", "text/html"},
             Case{"a.svg", std::string_view(png), "image/svg+xml"},
             Case{"a.svg", "<html>", "image/svg+xml"},
         }) {
        EXPECT_EQ(content_type_for(c.name, c.body), c.type) << c.name << " / " << c.body;
    }
}

TEST(ContentType, RecognisesHtmlOnlyByItsExactOpenings) {
    struct Case {
        std::string_view body;
        bool html;
    };
    // Leading space, tab, line feed, form feed and carriage return are skipped, but a vertical tab
    // is not. The tag must be followed by a space or ">": "<abbr>" begins with "<a" but continues
    // with "b", and "<b" ends too early. Letter case does not matter.
    for (const auto& c : {
             Case{"<!doctype html>", true},
             Case{" \t\n\f\r<HTML lang=en>", true},
             Case{"<a href=x>", true},
             Case{"<b>", true},
             Case{"<br>", true},
             Case{"<p>", true},
             Case{"<!-- note -->", true},
             Case{"<h1>", true},
             Case{"<abbr>", false},
             Case{"<!--x", false},
             Case{"<b", false},
             Case{"<svg>", false},
             Case{"x<p>", false},
             Case{"\v<p>", false},
         }) {
        // A body recognised as some other type counts as not HTML here, just like one that is not
        // recognised.
        EXPECT_EQ(sniff_mime_type(c.body) == std::optional<std::string_view>("text/html"), c.html) << c.body;
    }
}

namespace {

// Parses the header back so that tests need not depend on the order of directives; the order of
// sources within one is kept. If a name occurred twice, the later entry would replace the earlier
// one.
std::map<std::string, std::vector<std::string>> directives_of(std::string_view header) {
    std::map<std::string, std::vector<std::string>> map;
    for (const auto& [name, sources] : parse_policy(nlohmann::json(std::string(header))))
        map[name] = sources;
    return map;
}

// Stands in for the random source with predictable nonces. The tests pass a fresh one to each
// call, so numbering restarts at 1000.
struct Counter {
    uint64_t next = 1000;
    uint64_t operator()() { return next++; }
};

} // namespace

TEST(ContentSecurityPolicy, NoncesAndHashesJoinTheirDirectives) {
    std::string html =
        "<script nonce=\"__QUORBEL_SCRIPT_NONCE__\"></script><script nonce=\"__QUORBEL_SCRIPT_NONCE__"
        "\"></script><style nonce=\"__QUORBEL_STYLE_NONCE__\"></style>";
    std::vector<CspHash> hashes{{CspHash::Kind::Script, "'sha256-s1'"},
                                {CspHash::Kind::Style, "'sha256-c1'"}};
    // The uneven spaces around ";" are deliberate input: they must not end up in names or sources.
    // html is rewritten in place, with a new number for each placeholder, scripts before styles:
    // 1000 and 1001, then 1002.
    auto header = apply_policy(
        html, "default-src 'self';  script-src https://cdn.example ;img-src data:", hashes, false, Counter{});
    EXPECT_EQ(
        html,
        "<script nonce=\"1000\"></script><script nonce=\"1001\"></script><style nonce=\"1002\"></style>");
    // Configured sources stay in front, followed by 'self', the nonces and the hashes. style-src
    // was not configured and is created because there is something to put in it; img-src gains
    // nothing and stays as it was.
    EXPECT_EQ(
        directives_of(header),
        (std::map<std::string, std::vector<std::string>>{
            {"default-src", {"'self'"}},
            {"script-src", {"https://cdn.example", "'self'", "'nonce-1000'", "'nonce-1001'", "'sha256-s1'"}},
            {"style-src", {"'self'", "'nonce-1002'", "'sha256-c1'"}},
            {"img-src", {"data:"}},
        }));
}

TEST(ContentSecurityPolicy, TheChangeSwitchAndAnUntouchedPolicy) {
    const std::string page = "<script nonce=\"__QUORBEL_SCRIPT_NONCE__\"></script><style "
                             "nonce=\"__QUORBEL_STYLE_NONCE__\"></style>";
    // Covers both forms a directive's sources may take: a list, or one string split at spaces.
    auto policy = nlohmann::json{{"default-src", {"'self'"}}, {"script-src", "'self' 'unsafe-eval'"}};

    std::string html = page;
    // With true, neither the page nor the policy is changed, so the placeholders stay in the HTML.
    auto header = apply_policy(html, policy, {}, true, Counter{});
    EXPECT_EQ(html, page);
    EXPECT_EQ(directives_of(header),
              (std::map<std::string, std::vector<std::string>>{{"default-src", {"'self'"}},
                                                               {"script-src", {"'self'", "'unsafe-eval'"}}}));

    // Starts again from the untouched text, since apply_policy edits its argument.
    html = page;
    // A list switches off changes for the named directives only. The script placeholder is skipped
    // without using up a number, so the style gets 1000.
    header = apply_policy(html, policy, {}, nlohmann::json::array({"script-src"}), Counter{});
    EXPECT_EQ(html, "<script nonce=\"__QUORBEL_SCRIPT_NONCE__\"></script><style nonce=\"1000\"></style>");
    EXPECT_EQ(directives_of(header)["style-src"], (std::vector<std::string>{"'self'", "'nonce-1000'"}));
    EXPECT_EQ(directives_of(header)["script-src"], (std::vector<std::string>{"'self'", "'unsafe-eval'"}));

    // Nothing to add: the policy goes out as configured, with no 'self' forced in.
    html = "<p>";
    header = apply_policy(html, "script-src https://x", {}, false, Counter{});
    EXPECT_EQ(header, "script-src https://x");
}

TEST(ContentSecurityPolicy, OnlyHtmlRepliesCarryTheHeaderLast) {
    FixtureTable fixture(
        {{"/index.html", "<!doctype html><script nonce=\"__QUORBEL_SCRIPT_NONCE__\"></script>"},
         {"/a.js", "let a;"}});
    fixture.global = {{CspHash::Kind::Script, "'sha256-global'"}};
    // The single entry belongs to "/index.html", the fixture's first key.
    fixture.own = {{{CspHash::Kind::Style, "'sha256-own'"}}};
    fixture.rebuild();
    SecurityConfig security;
    security.content_security_policy = "default-src 'self'";

    auto page = get("/", security, &fixture.table);
    ASSERT_EQ(page.headers.size(), 3u);
    EXPECT_EQ(page.headers.back().first, "Content-Security-Policy");
    auto directives = directives_of(page.headers.back().second);
    // These are 'self', one nonce for the page's one placeholder, and the global hash; the file's
    // own hash is of the style kind and goes to style-src.
    ASSERT_EQ(directives["script-src"].size(), 3u);
    EXPECT_EQ(directives["script-src"][0], "'self'");
    // The nonce is the decimal text of 64 random bits, the same in the page and in the policy.
    auto nonce = directives["script-src"][1].substr(7, directives["script-src"][1].size() - 8);
    // The seven characters of "'nonce-" and the closing quote were cut off: "'nonce-123'" has 11
    // characters, and 11 - 8 leaves the 3 of "123". The largest 64-bit number,
    // 18446744073709551615, has 20 digits, hence the limit below.
    EXPECT_TRUE(std::ranges::all_of(nonce, ::isdigit)) << nonce;
    EXPECT_LE(nonce.size(), 20u);
    EXPECT_NE(page.body.find("nonce=\"" + nonce + "\""), std::string::npos);
    EXPECT_EQ(directives["script-src"][2], "'sha256-global'");
    EXPECT_EQ(directives["style-src"], (std::vector<std::string>{"'self'", "'sha256-own'"}));

    // Same settings and same table, including the global script hash, yet a script reply gets no
    // policy.
    auto script = get("/a.js", security, &fixture.table);
    EXPECT_EQ(header(script, "Content-Security-Policy"), "<absent>");
}
