// SemVer and RFC 3339 parsing. Up to three lines: each is parsed as a version and as a date-time; versions
// must write back to themselves and order consistently, date-times must write back stably.
#include "updater/check/DateTime.h"
#include "updater/check/SemVer.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

using namespace quorbel::updater;

namespace {

int sign(std::strong_ordering order) {
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<Version> versions;
    for (int i = 0; i < 3 && !rest.empty(); ++i) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        if (auto version = parse_version(line)) {
            auto again = parse_version(version->text());
            if (!again || again->text() != version->text() || compare(*again, *version) != 0)
                std::abort();
            versions.push_back(*version);
        }
        if (auto date = parse_rfc3339(line)) {
            auto written = format_rfc3339(*date);
            if (!written)
                std::abort(); // four-digit years always write
            auto reread = parse_rfc3339(*written);
            auto rewritten = reread ? format_rfc3339(*reread) : written;
            if (!reread || !rewritten || *rewritten != *written)
                std::abort();
        }
    }
    for (const auto& a : versions) {
        for (const auto& b : versions) {
            if (sign(compare(a, b)) != -sign(compare(b, a)))
                std::abort();
            if ((compare(a, b) == 0) != (a.text() == b.text()))
                std::abort();
            for (const auto& c : versions) {
                if (compare(a, b) < 0 && compare(b, c) < 0 && !(compare(a, c) < 0))
                    std::abort();
            }
        }
    }
    return 0;
}
