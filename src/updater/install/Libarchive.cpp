// libarchive's function table, loaded once when the first installation needs it.
#include "updater/install/Libarchive.h"

#include "base/SharedLibrary.h"

namespace quorbel::updater::libarchive {

namespace {

void bind(SharedLibrary& l, Api& t) {
    l.find("archive_read_new", t.read_new);
    l.find("archive_read_free", t.read_free);
    l.find("archive_read_support_filter_gzip", t.read_support_filter_gzip);
    l.find("archive_read_support_format_raw", t.read_support_format_raw);
    l.find("archive_read_support_format_tar", t.read_support_format_tar);
    l.find("archive_read_open_memory", t.read_open_memory);
    l.find("archive_read_open", t.read_open);
    l.find("archive_read_next_header", t.read_next_header);
    l.find("archive_read_data_block", t.read_data_block);
    l.find("archive_filter_count", t.filter_count);
    l.find("archive_filter_code", t.filter_code);
    l.find("archive_error_string", t.error_string);
    l.find("archive_set_error", t.set_error);
    l.find("archive_entry_pathname", t.entry_pathname);
    l.find("archive_entry_pathname_utf8", t.entry_pathname_utf8);
    l.find("archive_entry_symlink", t.entry_symlink);
    l.find("archive_entry_symlink_utf8", t.entry_symlink_utf8);
    l.find("archive_entry_hardlink", t.entry_hardlink);
    l.find("archive_entry_filetype", t.entry_filetype);
    l.find("archive_entry_perm", t.entry_perm);
    l.find("archive_entry_size", t.entry_size);
    l.find("archive_entry_size_is_set", t.entry_size_is_set);
    l.find("archive_entry_mtime", t.entry_mtime);
    l.find("archive_entry_mtime_nsec", t.entry_mtime_nsec);
}

} // namespace

const Api* api() {
    return loaded_table<Api>("libarchive.so.13", bind).get();
}

std::optional<std::string> load_error() {
    return loaded_table<Api>("libarchive.so.13", bind).error;
}

} // namespace quorbel::updater::libarchive
