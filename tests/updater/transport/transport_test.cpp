// The transport's own pieces: the archive buffer, the Content-Length reader and the texts of limits.
#include "updater/transport/Buffer.h"
#include "updater/transport/Http.h"
#include "updater/transport/Limits.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace quorbel::updater;

TEST(ByteBuffer, KeepsEveryByteAcrossGrowthAndAcceptsNothing) {
    ByteBuffer buffer;
    // Nothing appended to a buffer without storage is no bytes, not a copy from nowhere.
    EXPECT_TRUE(buffer.append(nullptr, 0));
    EXPECT_EQ(buffer.size(), 0u);
    std::vector<uint8_t> piece(100'000);
    std::iota(piece.begin(), piece.end(), uint8_t(0));
    std::vector<uint8_t> expected;
    // Past the first reservation (1 MiB), so the buffer grows at least once.
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(buffer.append(piece.data(), piece.size()));
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(buffer.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.data()));

    ByteBuffer moved(std::move(buffer));
    EXPECT_EQ(moved.size(), expected.size());
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(ContentLength, ReadsDigitsWithAnOptionalPlus) {
    struct Row {
        const char* text;
        std::optional<uint64_t> value;
    };
    for (const auto& row : {
             Row{"1000", 1000},
             Row{"+1000", 1000},
             Row{"0", 0},
             Row{"18446744073709551615", UINT64_MAX},
             Row{"18446744073709551616", std::nullopt},
             Row{"", std::nullopt},
             Row{"+", std::nullopt},
             Row{"-1", std::nullopt},
             Row{"++1", std::nullopt},
             Row{"12 ", std::nullopt},
             Row{"1e3", std::nullopt},
         }) {
        EXPECT_EQ(parse_content_length(row.text), row.value) << "'" << row.text << "'";
    }
}

TEST(LimitTexts, SayTheLimitInItsLargestWholeUnit) {
    EXPECT_EQ(size_text(uint64_t(4) << 20), "4 MiB");
    EXPECT_EQ(size_text(uint64_t(1) << 30), "1 GiB");
    EXPECT_EQ(size_text(64 << 10), "64 KiB");
    EXPECT_EQ(size_text(1000), "1000 bytes");
    EXPECT_EQ(size_text(1), "1 byte");
    EXPECT_EQ(duration_text(std::chrono::milliseconds(1000)), "1 second");
    EXPECT_EQ(duration_text(std::chrono::milliseconds(30'000)), "30 seconds");
    EXPECT_EQ(duration_text(std::chrono::milliseconds(1500)), "1.5 seconds");
    EXPECT_EQ(duration_text(std::chrono::milliseconds(250)), "0.25 seconds");
}
