// The shared text helpers: UTF-8 repair, trimming, word splitting, decimal numbers and the JSON depth scan.
#include "base/Text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace quorbel;

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
    struct Case {
        std::string_view in, out;
    };
    for (const auto& c : {
             Case{"plain", "plain"},
             Case{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
             Case{"a\xE2\x82z", "a\uFFFDz"},                       // a truncated sequence is one replacement
             Case{"\xC0\xAF", "\uFFFD\uFFFD"},                     // overlong lead bytes are never valid
             Case{"\xE0\x9F\xBF", "\uFFFD\uFFFD\uFFFD"},           // U+07FF in three bytes: overlong
             Case{"\xF0\x8F\xBF\xBF", "\uFFFD\uFFFD\uFFFD\uFFFD"}, // U+FFFF in four bytes: overlong
             Case{"\xE0\xA0\x80\xF0\x90\x80\x80", "\xE0\xA0\x80\xF0\x90\x80\x80"}, // the shortest forms
             Case{"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},                           // a surrogate
             Case{"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},                 // beyond U+10FFFF
             Case{"\xE2\x82", "\uFFFD"},
         }) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    }
}

TEST(Trim, DropsTheGivenCharactersAtBothEndsOnly) {
    struct Case {
        std::string_view in, characters, out;
    };
    for (const auto& c : {
             Case{"", " \t", ""},
             Case{" \t \t", " \t", ""},
             Case{"  a b  ", " \t", "a b"},
             Case{"\ta\t", " \t", "a"},
             Case{"\na\n", " \t", "\na\n"}, // only the characters asked for
             Case{"--a-b--", "-", "a-b"},
             Case{"a", " \t", "a"},
         }) {
        EXPECT_EQ(trim(c.in, c.characters), c.out) << c.in;
    }
    EXPECT_EQ(trim("  default  "), "default");
}

TEST(SplitWords, SplitsAtAnyRunOfWhiteSpaceAndDropsEmptyWords) {
    struct Case {
        std::string_view in;
        std::vector<std::string> words;
    };
    for (const auto& c : {
             Case{"", {}},
             Case{" \t\n\v\f\r ", {}},
             Case{"one", {"one"}},
             Case{"  sudo   -n  ", {"sudo", "-n"}},
             Case{"a\tb\nc\vd\fe\rf", {"a", "b", "c", "d", "e", "f"}},
             // Bytes above ASCII are never white space, a no-break space included.
             Case{"no\xc2\xa0space", {"no\xc2\xa0space"}},
         }) {
        EXPECT_EQ(split_words(c.in), c.words) << c.in;
    }
}

TEST(ParseDecimal, AcceptsOnlyAWholeRunOfDigitsThatFits) {
    struct Case {
        std::string_view in;
        std::optional<uint32_t> value;
    };
    for (const auto& c : {
             Case{"0", 0u},
             Case{"42", 42u},
             Case{"007", 7u},
             Case{"4294967295", 4294967295u},
             Case{"4294967296", std::nullopt}, // overflow
             Case{"", std::nullopt},
             Case{" ", std::nullopt},
             Case{" 1", std::nullopt},
             Case{"1 ", std::nullopt},
             Case{"+1", std::nullopt},
             Case{"-1", std::nullopt},
             Case{"12ab", std::nullopt}, // trailing garbage
             Case{"0x10", std::nullopt},
             Case{"1.5", std::nullopt},
         }) {
        EXPECT_EQ(parse_decimal<uint32_t>(c.in), c.value) << c.in;
    }
    EXPECT_EQ(parse_decimal<uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_decimal<uint64_t>("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_decimal<uint8_t>("256"), std::nullopt);
}

TEST(NestsDeeperThan, CountsArraysAndObjectsOutsideStrings) {
    struct Case {
        std::string_view json;
        std::size_t limit;
        bool deeper;
    };
    for (const auto& c : {
             Case{"", 0, false},
             Case{"1", 0, false},
             Case{"[]", 0, true},
             Case{"[]", 1, false},
             Case{"[{}]", 1, true},
             Case{"[[]][[]]", 2, false}, // siblings do not add up
             Case{"[[[", 2, true},       // unclosed brackets count
             Case{"]]][[", 1, true},     // stray closings do not go below zero
             Case{R"(["[[[["])", 1, false},
             Case{R"(["\"[[[["])", 1, false}, // an escaped quote does not end the string
             Case{R"(["\\"[[)", 1, true},     // an escaped backslash does not escape the quote
             Case{R"({"a":{"b":[1]}})", 3, false},
             Case{R"({"a":{"b":[1]}})", 2, true},
         }) {
        EXPECT_EQ(nests_deeper_than(c.json, c.limit), c.deeper) << c.json << " limit " << c.limit;
    }
}
