/*
 * Turns a request for a page file into a complete reply. The URL is reduced to a name, the name is
 * tried against the asset table with several fall-backs, and the content type is worked out from
 * the name and the bytes. For an HTML file with a configured policy, fresh nonces are written into
 * the text and the same nonces go into the policy header, so body and header have to be produced
 * together. Failures become a plain-text reply with status 500.
 */
#include "shell/PageServer.h"

#include "base/HttpHeader.h"
#include "base/Notice.h"
#include "bridge/Wire.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

namespace quorbel {

namespace {

bool is_html_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) ==
                      std::toupper(static_cast<unsigned char>(b));
           });
}

// The opening has to be followed by a space or ">", which keeps short tags from matching longer
// ones: "<B" accepts "<b>" but not "<button>". A body that stops right after the opening does not
// count.
bool looks_like_html(std::string_view body) {
    static constexpr std::array<std::string_view, 17> openings{
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    while (!body.empty() && is_html_space(body.front()))
        body.remove_prefix(1);
    return std::ranges::any_of(openings, [&](std::string_view opening) {
        return starts_with_ignoring_case(body, opening) && body.size() > opening.size() &&
               (body[opening.size()] == ' ' || body[opening.size()] == '>');
    });
}

// The size is checked first because substr throws when the offset lies past the end. "WEBP" at
// offset 8, for example, needs at least 12 bytes.
bool bytes_at(std::string_view body, std::size_t offset, std::string_view magic) {
    return body.size() >= offset + magic.size() && body.substr(offset, magic.size()) == magic;
}

using namespace std::string_view_literals;

// The magic strings use sv literals so that zero bytes count towards their length: "II*\0"sv is
// four bytes long. Some literals are split because a hex escape would otherwise swallow a
// following hex digit, such as the 7 after \xFD.
struct Signature {
    std::size_t offset;
    std::string_view magic;
    std::string_view mime;
};

// Longer and more specific signatures come before shorter ones that share their first bytes.
constexpr Signature signatures[] = {
    // images
    {0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {8, "WEBP"sv, "image/webp"},
    {0, "II*\0"sv, "image/tiff"},
    {0, "MM\0*"sv, "image/tiff"},
    {0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"},
    {4, "ftypavif"sv, "image/avif"},
    {4, "ftypheic"sv, "image/heif"},
    {0, "BM"sv, "image/bmp"},
    // audio and video
    {0, "ID3"sv, "audio/mpeg"},
    {0, "OggS"sv, "audio/ogg"},
    {0, "fLaC"sv, "audio/x-flac"},
    {8, "WAVE"sv, "audio/x-wav"},
    {8, "AVI "sv, "video/x-msvideo"},
    {4, "ftypM4A "sv, "audio/m4a"},
    {4, "ftyp"sv, "video/mp4"},
    {0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    // documents and books
    {0, "%PDF"sv, "application/pdf"},
    {0, "{\\rtf"sv, "application/rtf"},
    {30, "mimetypeapplication/epub+zip"sv, "application/epub+zip"},
    {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, "application/x-ole-storage"},
    // archives
    {0, "PK\x03\x04"sv, "application/zip"},
    {0, "\x1F\x8B"sv, "application/gzip"},
    {0, "BZh"sv, "application/x-bzip2"},
    {0,
     "\xFD"
     "7zXZ\0"sv,
     "application/x-xz"},
    {0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    {0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    {257, "ustar"sv, "application/x-tar"},
    // fonts
    {0, "wOFF"sv, "font/woff"},
    {0, "wOF2"sv, "font/woff2"},
    {0, "\0\1\0\0\0"sv, "font/ttf"},
    {0, "OTTO"sv, "font/otf"},
    // executables
    {0, "\0asm"sv, "application/wasm"},
    {0,
     "\x7F"
     "ELF"sv,
     "application/x-executable"},
    {0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
};

uint64_t system_random_u64() {
    uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all eight bytes are filled.
    while (filled < sizeof value) {
        auto got = getrandom(bytes + filled, sizeof value - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A nonce that is not random would void the policy it protects: no reply is better than that.
            write_error_line("failed to get random bytes");
            std::_Exit(101);
        }
        filled += static_cast<std::size_t>(got);
    }
    return value;
}

// Tells whether the server may add to a directive. True forbids it for every directive, false
// allows it, and an array forbids just the directives it names, compared exactly. Any other value,
// null included, allows it.
bool may_change(const nlohmann::json& change_switch, std::string_view directive) {
    if (change_switch.is_boolean())
        return !change_switch.get<bool>();
    if (change_switch.is_array())
        return std::ranges::none_of(change_switch, [&](const nlohmann::json& name) {
            return name.is_string() && name.get<std::string>() == directive;
        });
    return true;
}

// Handles one directive and one kind of hash. If the directive may not be changed, it returns
// before touching the text, so the placeholders stay in the HTML as they are.
void add_nonces_and_hashes(std::string& html, CspDirectives& directives, std::string_view directive,
                           std::string_view placeholder, const std::vector<CspHash>& hashes,
                           CspHash::Kind kind, const nlohmann::json& change_switch,
                           const std::function<uint64_t()>& random) {
    if (!may_change(change_switch, directive))
        return;
    std::vector<std::string> nonces;
    // Each occurrence gets its own nonce. With 42 from the random source, the placeholder becomes
    // 42 and the policy later gains 'nonce-42'.
    for (auto at = html.find(placeholder); at != std::string::npos; at = html.find(placeholder, at)) {
        nonces.push_back(std::to_string(random()));
        html.replace(at, placeholder.size(), nonces.back());
        // Continues behind the inserted number, so replaced text is not searched again.
        at += nonces.back().size();
    }
    std::vector<std::string_view> own_hashes;
    for (const auto& hash : hashes) {
        if (hash.kind == kind)
            own_hashes.push_back(hash.source);
    }
    // With nothing to add, the policy must stay as configured; going on would create the directive
    // through the map access below.
    if (nonces.empty() && own_hashes.empty())
        return;
    auto& sources = directives[std::string(directive)];
    // The directive may be new here, and a browser then uses it in place of default-src. Without
    // 'self', the page's own script or style files would be blocked unless another source allowed
    // them.
    if (std::ranges::find(sources, "'self'") == sources.end())
        sources.emplace_back("'self'");
    for (const auto& nonce : nonces)
        sources.push_back("'nonce-" + nonce + "'");
    for (auto hash : own_hashes)
        sources.emplace_back(hash);
}

// Carries the same origin header as a successful reply, so that page code may read the error text.
PageResponse failed(std::string text, std::string_view origin) {
    PageResponse response;
    response.status = 500;
    response.content_type = "text/plain";
    response.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(origin)}};
    response.body = std::move(text);
    return response;
}

} // namespace

std::string percent_decode_lossy(std::string_view text) {
    // Decoding comes first because one character can span several escapes: %C3%A9 is valid UTF-8
    // only once both bytes are joined.
    return utf8_lossy(percent_decode(text));
}

// Example: the origin followed by "/docs/a%20b/?x=1" gives "docs/a b". A URL that does not begin
// with the origin ends up as "index.html", like the root.
std::string requested_name(std::string_view url, std::string_view origin) {
    // Cut before decoding, so that an escaped "?" or "#" (%3F, %23) remains part of the name.
    url = url.substr(0, url.find_first_of("?#"));
    std::string_view raw = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view();
    if (raw.ends_with('/'))
        raw.remove_suffix(1);
    auto name = percent_decode_lossy(raw);
    if (name.empty())
        return "index.html";
    if (name.starts_with('/'))
        name.erase(0, 1);
    return name;
}

// The order decides: HTML first, then the first matching signature, then XML and scripts. The
// returned views point to static strings and stay valid after the body is gone.
std::optional<std::string_view> sniff_mime_type(std::string_view body) {
    if (looks_like_html(body))
        return "text/html";
    for (const auto& signature : signatures) {
        if (bytes_at(body, signature.offset, signature.magic)) {
            // WebM and Matroska begin with the same four bytes; the word "webm" within the first
            // 64 bytes tells them apart.
            if (signature.mime == "video/webm" && body.substr(0, 64).find("webm") == std::string_view::npos)
                return "video/x-matroska";
            return signature.mime;
        }
    }
    auto text = body;
    while (!text.empty() && is_html_space(text.front()))
        text.remove_prefix(1);
    // Leading white space is allowed before the XML declaration, but "#!" below counts only at the
    // very start.
    if (text.starts_with("<?xml"))
        return "text/xml";
    if (body.starts_with("#!"))
        return "text/x-shellscript";
    return std::nullopt;
}

std::string content_type_for(std::string_view name, std::string_view body) {
    // SVG goes by its extension alone, since its text may open with an XML declaration or a
    // comment and would be sniffed as text/xml or text/html.
    if (!name.ends_with(".svg")) {
        if (auto sniffed = sniff_mime_type(body))
            return std::string(*sniffed);
    }
    auto dot = name.rfind('.');
    // Only the part after the last dot counts, so "app.min.js" gives "js". A name without a dot is
    // compared whole. The comparison is case-sensitive.
    auto extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> by_extension[] = {
        {"bin", "application/octet-stream"},
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    for (const auto& [ext, type] : by_extension) {
        if (ext == extension)
            return std::string(type);
    }
    // Names without a known extension, such as a page requested as "about", are taken for HTML.
    return "text/html";
}

// Accepts a policy as one string or as an object of directives. Any other JSON type gives an empty
// map.
CspDirectives parse_policy(const nlohmann::json& policy) {
    CspDirectives directives;
    if (policy.is_string()) {
        std::string_view text = policy.get_ref<const std::string&>();
        std::size_t start = 0;
        // The last piece ends at text.size(), which moves start one past it and stops the loop.
        while (start <= text.size()) {
            auto end = std::min(text.find(';', start), text.size());
            auto words = split_words(text.substr(start, end - start));
            // Empty pieces, as after a trailing ";", are skipped. A directive that occurs twice
            // keeps the sources of its last occurrence.
            if (!words.empty())
                directives[words.front()].assign(words.begin() + 1, words.end());
            start = end + 1;
        }
    } else if (policy.is_object()) {
        for (const auto& [name, sources] : policy.items()) {
            // The entry is created before the type of its value is known, so a value that is
            // neither string nor array leaves a directive without sources.
            auto& list = directives[name];
            if (sources.is_string()) {
                list = split_words(sources.get_ref<const std::string&>());
            } else if (sources.is_array()) {
                for (const auto& source : sources) {
                    if (source.is_string())
                        list.push_back(source.get<std::string>());
                }
            }
        }
    }
    return directives;
}

// Directives come out in the map's sorted order, for example "default-src 'self'; script-src
// 'self' 'nonce-42'".
std::string write_policy(const CspDirectives& directives) {
    std::string header;
    for (const auto& [name, sources] : directives) {
        if (!header.empty())
            header += "; ";
        header += name;
        for (const auto& source : sources)
            header += " " + source;
    }
    return header;
}

// Changes the HTML in place, so the returned header fits only this copy of the text. Both
// directives are completed before the header is written.
std::string apply_policy(std::string& html, const nlohmann::json& policy, const std::vector<CspHash>& hashes,
                         const nlohmann::json& change_switch, const std::function<uint64_t()>& random) {
    auto directives = parse_policy(policy);
    add_nonces_and_hashes(html, directives, "script-src", script_nonce_placeholder, hashes,
                          CspHash::Kind::Script, change_switch, random);
    add_nonces_and_hashes(html, directives, "style-src", style_nonce_placeholder, hashes,
                          CspHash::Kind::Style, change_switch, random);
    return write_policy(directives);
}

PageResponse serve_page(const PageRequest& request, const SecurityConfig& security) {
    return serve_page(request, security, {});
}

PageResponse serve_page(const PageRequest& request, const SecurityConfig& security,
                        const PageServerSetup& setup) {
    const AssetTable& assets = setup.assets ? *setup.assets : embedded_assets();
    std::string origin = setup.origin.empty() ? std::string(wire::page_origin) : setup.origin;
    auto random = setup.random ? setup.random : std::function<uint64_t()>(system_random_u64);

    // The method, headers and body play no part: every request is answered as a GET.
    auto name = requested_name(request.url, origin);
    std::string key;
    std::optional<std::string> body;
    // The program installs no log sink, so the fall-back steps are not reported anywhere.
    for (auto candidate : {name, name + ".html", name + "/index.html", std::string("index.html")}) {
        // The key keeps the path that matched, which may differ from the name. "about" tries
        // /about, /about.html, /about/index.html and finally /index.html, so an unknown name
        // normally gets the start page.
        key = "/" + candidate;
        if ((body = assets.get(key)))
            break;
    }
    if (!body)
        return failed("asset not found: " + name, origin);

    std::optional<std::string> policy_header;
    // Tests the key, not the name, because "about" may have been answered by /about.html. The
    // file's own hashes are looked up under that key too.
    if (key.ends_with(".html")) {
        *body = utf8_lossy(*body);
        // Without a policy there is no header, and the placeholders are left in the text.
        if (!security.content_security_policy.is_null())
            policy_header = apply_policy(*body, security.content_security_policy, assets.hashes(key),
                                         security.dangerous_disable_csp_modification, random);
    }

    PageResponse response;
    response.content_type = content_type_for(name, *body);
    // A single invalid configured header turns the whole reply into an error instead of being
    // dropped.
    for (const auto& [header, value] : security.extra_headers) {
        if (auto name = check_header_name(header); !name)
            return failed(name.error(), origin);
        if (auto valid = check_header_value(value); !valid)
            return failed(valid.error(), origin);
        response.headers.emplace_back(header, value);
    }
    response.headers.emplace_back("Access-Control-Allow-Origin", origin);
    response.headers.emplace_back("Content-Type", response.content_type);
    if (policy_header)
        response.headers.emplace_back("Content-Security-Policy", *policy_header);
    // The body is moved last, since the content type and the policy are worked out from it above.
    response.body = std::move(*body);
    return response;
}

} // namespace quorbel
