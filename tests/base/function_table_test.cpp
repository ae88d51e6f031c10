// Function tables loaded on first use: the functions come from the library, and a missing library or a
// missing function leaves no table, only the reason, so that its callers take their fallback.
#include "base/FunctionTable.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

// Declared so that a table can name it; no library defines it.
extern "C" int quorbel_no_such_function(void);

namespace {

#define LIBC_FUNCTIONS(F)                                                                                    \
    F(process_id, getpid)                                                                                    \
    F(length, strlen)
QUORBEL_FUNCTION_TABLE(Libc, "libc.so.6", LIBC_FUNCTIONS);

#define PARTLY_MISSING_FUNCTIONS(F)                                                                          \
    F(length, strlen)                                                                                        \
    F(missing, quorbel_no_such_function)
QUORBEL_FUNCTION_TABLE(PartlyMissing, "libc.so.6", PARTLY_MISSING_FUNCTIONS);

#define ABSENT_LIBRARY_FUNCTIONS(F) F(length, strlen)
QUORBEL_FUNCTION_TABLE(AbsentLibrary, "libquorbel-absent.so.0", ABSENT_LIBRARY_FUNCTIONS);

} // namespace

TEST(FunctionTable, FindsEveryListedFunctionInTheLibrary) {
    const auto& loaded = quorbel::loaded_table<Libc>();
    ASSERT_FALSE(loaded.error) << *loaded.error;
    ASSERT_NE(loaded.get(), nullptr);
    EXPECT_EQ(loaded.get()->process_id(), getpid());
    EXPECT_EQ(loaded.get()->length("four"), 4u);
    // Loaded once: a second call hands out the same table.
    EXPECT_EQ(&quorbel::loaded_table<Libc>(), &loaded);
}

TEST(FunctionTable, AMissingFunctionOrLibraryLeavesNoTableAndSaysWhy) {
    const auto& partly = quorbel::loaded_table<PartlyMissing>();
    EXPECT_EQ(partly.get(), nullptr);
    EXPECT_EQ(partly.error, "libc.so.6 has no quorbel_no_such_function");

    const auto& absent = quorbel::loaded_table<AbsentLibrary>();
    EXPECT_EQ(absent.get(), nullptr);
    ASSERT_TRUE(absent.error);
    EXPECT_NE(absent.error->find("libquorbel-absent.so.0"), std::string::npos) << *absent.error;
}
