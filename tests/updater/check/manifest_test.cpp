// The manifest's reader: the count of values that bounds what parsing a body may cost.
#include "updater/check/Manifest.h"

#include <gtest/gtest.h>

using namespace quorbel::updater;

TEST(Manifest, CountsValuesWithoutParsing) {
    struct Row {
        std::string_view json;
        std::size_t values;
    };
    const Row rows[] = {
        {"", 0},
        {"1", 1},
        {"  \"text\" ", 1},
        {"[]", 1},
        {"[ ]", 1},
        {"{}", 1},
        {"[1,2,3]", 4},
        {"[[],[[]],{}]", 5},
        {R"({"a":1,"b":[true,null],"c":{"d":"e"}})", 7},
        // Keys are not values; brackets, commas and colons inside strings are text.
        {R"({"[,:{":"],}:"})", 2},
        {R"(["\"", "\\", "\\\"[1,2]"])", 4},
        {"{\n\t\"a\" : [ 1 , 2 ] \r\n}", 4},
        {"-12.5e3", 1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(count_json_values(row.json), row.values) << row.json;
}
