// A library's functions, looked up when a caller first needs them. One list names each function once, for
// the table's member and for its lookup, so that no member can be declared and never looked up.
#pragma once

#include "base/SharedLibrary.h"

#include <optional>
#include <string>

// A struct `Name` with a member for each function that LIST(F) names as F(member, symbol), typed as the
// symbol is declared, and `library`, the file they come from.
#define QUORBEL_FUNCTION_TABLE(Name, file, LIST)                                                             \
    struct Name {                                                                                            \
        static constexpr const char* library = file;                                                         \
        LIST(QUORBEL_FUNCTION_TABLE_MEMBER)                                                                  \
        static void bind(::quorbel::SharedLibrary& found, Name& table) { LIST(QUORBEL_FUNCTION_TABLE_FIND) } \
    }
#define QUORBEL_FUNCTION_TABLE_MEMBER(member, symbol) decltype(&::symbol) member;
#define QUORBEL_FUNCTION_TABLE_FIND(member, symbol) found.find(#symbol, table.member);

namespace quorbel {

// A table of a library's functions, and why it is incomplete when it is.
template <typename Table> struct LoadedTable {
    Table table{};
    std::optional<std::string> error;

    const Table* get() const { return error ? nullptr : &table; }
};

// The table of the library `Table::library`, filled by `Table::bind`, which finds each of its functions.
// Loaded once, by whichever thread asks first; the others wait for it.
template <typename Table> const LoadedTable<Table>& loaded_table() {
    static const LoadedTable<Table> once = [] {
        SharedLibrary library(Table::library);
        LoadedTable<Table> loaded;
        Table::bind(library, loaded.table);
        loaded.error = library.error();
        return loaded;
    }();
    return once;
}

} // namespace quorbel
