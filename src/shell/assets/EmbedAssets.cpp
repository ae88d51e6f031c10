// Build-time tool: compresses every file of the page build with brotli and writes the asset table as C++.
//   quorbel_embed_assets <page build folder> <output.cpp>
#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string compress(const std::string& input) {
    std::string output(BrotliEncoderMaxCompressedSize(input.size()), '\0');
    std::size_t size = output.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const uint8_t*>(input.data()), &size,
                               reinterpret_cast<uint8_t*>(output.data())))
        return {};
    output.resize(size);
    return output;
}

std::string cpp_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <page build folder> <output.cpp>\n", argv[0]);
        return 2;
    }
    fs::path root = argv[1];
    std::vector<fs::path> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file())
            files.push_back(it->path());
    }
    if (error || files.empty()) {
        std::fprintf(stderr, "no page files in %s\n", root.c_str());
        return 1;
    }
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated from the page build; do not edit.\n#include \"shell/AssetTable.h\"\n\nnamespace {\n";
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::ifstream in(files[i], std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto packed = compress(content);
        if (!in || (packed.empty() && !content.empty())) {
            std::fprintf(stderr, "cannot read or compress %s\n", files[i].c_str());
            return 1;
        }
        keys.push_back("/" + fs::relative(files[i], root).generic_string());
        out << "// " << keys.back() << ": " << content.size() << " bytes, " << packed.size() << " stored\n";
        out << "const uint8_t file_" << i << "[] = {";
        for (std::size_t b = 0; b < packed.size(); ++b)
            out << (b % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(static_cast<uint8_t>(packed[b]))
                << ',';
        out << "\n};\n";
    }
    out << "const quorbel::Asset files[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
        out << "    {" << cpp_string(keys[i]) << ", file_" << i << "},\n";
    out << "};\n} // namespace\n\n";
    // The page is built without a content-security policy, so there are no script or style hashes to record.
    out << "const quorbel::AssetTable& quorbel::embedded_assets()\n{\n"
           "    static const AssetTable table{files, {}, {}};\n    return table;\n}\n";

    std::ofstream output(argv[2], std::ios::binary);
    output << out.str();
    return output ? 0 : 1;
}
