// The progress window's text: sizes in decimal units, as GNOME shows them.
#include "updater/user/Progress.h"

#include "updater/core/Wording.h"

#include <gtest/gtest.h>

using quorbel::updater::progress_text;

// Compares progress_text with a table of byte counts, with and without a known total.
TEST(UpdateProgressText, SizesInDecimalUnits) {
    struct Row {
        uint64_t received;
        std::optional<uint64_t> total;
        std::string text;
    };
    // 999'960 bytes is 999.96 kB, which would round to 1000.0 kB at one decimal, so the expected
    // text moves up to 1.0 MB.
    const Row rows[] = {
        {0, std::nullopt, "0 bytes"},
        {1, 1000, "1 byte of 1.0 kB"},
        {999, std::nullopt, "999 bytes"},
        {1500, 4'500'000, "1.5 kB of 4.5 MB"},
        {999'960, 1'000'000, "1.0 MB of 1.0 MB"},
        {2'345'678'901, 3'000'000'000'000, "2.3 GB of 3.0 TB"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(progress_text(row.received, row.total), row.text);
}
