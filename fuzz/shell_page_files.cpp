// The page-file server's request rules: any address a page can ask for, over a small table of page files
// whose HTML and content-security policy come from the input too.
//
// Input: the request URL, the policy (JSON), the policy-change switch (JSON) and the HTML text, separated by
// NUL bytes.
#include "FuzzInput.h"
#include "base/Json.h"
#include "shell/PageServer.h"

#include <brotli/encode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace quorbel;

namespace {

std::vector<uint8_t> compressed(std::string_view text) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(0, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                               reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()))
        __builtin_trap();
    out.resize(size);
    return out;
}

nlohmann::json json_or_null(std::string_view text) {
    // The configuration is read with the same depth limit as every other document.
    if (nests_deeper_than(text, max_json_depth))
        return nullptr;
    auto value = nlohmann::json::parse(text, nullptr, false);
    return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    auto url = fuzz::next_field(rest);
    auto policy = fuzz::next_field(rest);
    auto change_switch = fuzz::next_field(rest);
    auto html = rest;

    static const auto script = compressed("console.log('page')");
    auto page = compressed(html);
    const std::array<Asset, 4> files{{{"/index.html", page},
                                      {"/sub/index.html", page},
                                      {"/main.js", script},
                                      {"/broken.html", std::span<const uint8_t>(script).first(3)}}};
    static const std::array<CspHash, 2> hashes{
        {{CspHash::Kind::Script, "'sha256-AAAA'"}, {CspHash::Kind::Style, "'sha256-BBBB'"}}};
    static const std::array<AssetHashes, 1> file_hashes{{{"/sub/index.html", hashes}}};
    AssetTable table{files, hashes, file_hashes};

    SecurityConfig security;
    security.content_security_policy = json_or_null(policy);
    security.dangerous_disable_csp_modification = json_or_null(change_switch);
    uint64_t counter = 0;
    PageServerSetup setup{&table, {}, [&counter] { return ++counter; }};
    auto response = serve_page({"GET", std::string(url)}, security, setup);
    (void)response;
    return 0;
}
