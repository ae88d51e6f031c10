// Info.plist files for tests, written by libplist in either of its forms.
#pragma once

#include <cstdlib>
#include <plist/plist.h>
#include <string>

namespace quorbel::testing {

// A dictionary with a CFBundleName and, unless `executable` is empty, a CFBundleExecutable.
inline std::string info_plist(const std::string& executable, bool binary) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleName", plist_new_string("QuorBel"));
    if (!executable.empty())
        plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string(executable.c_str()));
    char* data = nullptr;
    uint32_t length = 0;
    if (binary)
        plist_to_bin(dict, &data, &length);
    else
        plist_to_xml(dict, &data, &length);
    std::string out(data, length);
    free(data);
    plist_free(dict);
    return out;
}

} // namespace quorbel::testing
