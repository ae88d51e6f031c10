// libarchive, loaded when an update is first unpacked (base/SharedLibrary.h) rather than with the program,
// which only ever needs it after the user said yes to an update. The calls below are libarchive's own, named
// without the "archive_" prefix; when the library cannot be loaded, read_new() gives null and load_error()
// says why.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <optional>
#include <string>

namespace quorbel::updater::libarchive {

struct Api {
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
    decltype(&::archive_read_support_format_raw) read_support_format_raw;
    decltype(&::archive_read_support_format_tar) read_support_format_tar;
    decltype(&::archive_read_open_memory) read_open_memory;
    decltype(&::archive_read_open) read_open;
    decltype(&::archive_read_next_header) read_next_header;
    decltype(&::archive_read_data_block) read_data_block;
    decltype(&::archive_filter_count) filter_count;
    decltype(&::archive_filter_code) filter_code;
    decltype(&::archive_error_string) error_string;
    void (*set_error)(archive*, int, const char*, ...);
    decltype(&::archive_entry_pathname) entry_pathname;
    decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8;
    decltype(&::archive_entry_symlink) entry_symlink;
    decltype(&::archive_entry_symlink_utf8) entry_symlink_utf8;
    decltype(&::archive_entry_hardlink) entry_hardlink;
    decltype(&::archive_entry_filetype) entry_filetype;
    decltype(&::archive_entry_perm) entry_perm;
    decltype(&::archive_entry_size) entry_size;
    decltype(&::archive_entry_size_is_set) entry_size_is_set;
    decltype(&::archive_entry_mtime) entry_mtime;
    decltype(&::archive_entry_mtime_nsec) entry_mtime_nsec;
};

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
