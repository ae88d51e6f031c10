// libarchive, loaded when an update is first unpacked (base/FunctionTable.h) rather than with the program,
// which only ever needs it after the user said yes to an update. The calls below are libarchive's own, named
// without the "archive_" prefix; when the library cannot be loaded, read_new() gives null and load_error()
// says why.
#pragma once

#include "base/FunctionTable.h"

#include <archive.h>
#include <archive_entry.h>
#include <optional>
#include <string>

namespace quorbel::updater::libarchive {

// The functions of libarchive that the updater calls, as F(member, symbol).
#define QUORBEL_LIBARCHIVE_FUNCTIONS(F)                                                                      \
    F(read_new, archive_read_new)                                                                            \
    F(read_free, archive_read_free)                                                                          \
    F(read_support_filter_gzip, archive_read_support_filter_gzip)                                            \
    F(read_support_format_raw, archive_read_support_format_raw)                                              \
    F(read_support_format_tar, archive_read_support_format_tar)                                              \
    F(read_open_memory, archive_read_open_memory)                                                            \
    F(read_open, archive_read_open)                                                                          \
    F(read_next_header, archive_read_next_header)                                                            \
    F(read_data_block, archive_read_data_block)                                                              \
    F(filter_count, archive_filter_count)                                                                    \
    F(filter_code, archive_filter_code)                                                                      \
    F(error_string, archive_error_string)                                                                    \
    F(set_error, archive_set_error)                                                                          \
    F(entry_pathname, archive_entry_pathname)                                                                \
    F(entry_pathname_utf8, archive_entry_pathname_utf8)                                                      \
    F(entry_symlink, archive_entry_symlink)                                                                  \
    F(entry_symlink_utf8, archive_entry_symlink_utf8)                                                        \
    F(entry_hardlink, archive_entry_hardlink)                                                                \
    F(entry_filetype, archive_entry_filetype)                                                                \
    F(entry_perm, archive_entry_perm)                                                                        \
    F(entry_size, archive_entry_size)                                                                        \
    F(entry_size_is_set, archive_entry_size_is_set)                                                          \
    F(entry_mtime, archive_entry_mtime)                                                                      \
    F(entry_mtime_nsec, archive_entry_mtime_nsec)

QUORBEL_FUNCTION_TABLE(Api, "libarchive.so.13", QUORBEL_LIBARCHIVE_FUNCTIONS);

// The loaded library, or null when it cannot be loaded. Loads it on the first call; safe from any thread.
const Api* api();

// Why the library is not available, once api() failed.
std::optional<std::string> load_error();

inline archive* read_new() {
    return api() ? api()->read_new() : nullptr;
}
// Everything below takes an archive or an entry, which only a loaded library hands out.
inline int read_free(archive* a) {
    return api()->read_free(a);
}
inline int read_support_filter_gzip(archive* a) {
    return api()->read_support_filter_gzip(a);
}
inline int read_support_format_raw(archive* a) {
    return api()->read_support_format_raw(a);
}
inline int read_support_format_tar(archive* a) {
    return api()->read_support_format_tar(a);
}
inline int read_open_memory(archive* a, const void* data, size_t size) {
    return api()->read_open_memory(a, data, size);
}
inline int read_open(archive* a, void* user, archive_open_callback* open, archive_read_callback* read,
                     archive_close_callback* close) {
    return api()->read_open(a, user, open, read, close);
}
inline int read_next_header(archive* a, archive_entry** entry) {
    return api()->read_next_header(a, entry);
}
inline int read_data_block(archive* a, const void** data, size_t* size, la_int64_t* offset) {
    return api()->read_data_block(a, data, size, offset);
}
inline int filter_count(archive* a) {
    return api()->filter_count(a);
}
inline int filter_code(archive* a, int index) {
    return api()->filter_code(a, index);
}
inline const char* error_string(archive* a) {
    return api()->error_string(a);
}
// The text as it stands, never as a format.
inline void set_error(archive* a, int code, const char* text) {
    api()->set_error(a, code, "%s", text);
}
inline const char* entry_pathname(archive_entry* e) {
    return api()->entry_pathname(e);
}
inline const char* entry_pathname_utf8(archive_entry* e) {
    return api()->entry_pathname_utf8(e);
}
inline const char* entry_symlink(archive_entry* e) {
    return api()->entry_symlink(e);
}
inline const char* entry_symlink_utf8(archive_entry* e) {
    return api()->entry_symlink_utf8(e);
}
inline const char* entry_hardlink(archive_entry* e) {
    return api()->entry_hardlink(e);
}
inline mode_t entry_filetype(archive_entry* e) {
    return api()->entry_filetype(e);
}
inline mode_t entry_perm(archive_entry* e) {
    return api()->entry_perm(e);
}
inline la_int64_t entry_size(archive_entry* e) {
    return api()->entry_size(e);
}
inline int entry_size_is_set(archive_entry* e) {
    return api()->entry_size_is_set(e);
}
inline time_t entry_mtime(archive_entry* e) {
    return api()->entry_mtime(e);
}
inline long entry_mtime_nsec(archive_entry* e) {
    return api()->entry_mtime_nsec(e);
}

} // namespace quorbel::updater::libarchive
