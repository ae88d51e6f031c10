// libarchive's function table, loaded once when the first installation needs it.
#include "updater/install/Libarchive.h"

namespace quorbel::updater::libarchive {

const Api* api() {
    return loaded_table<Api>().get();
}

std::optional<std::string> load_error() {
    return loaded_table<Api>().error;
}

} // namespace quorbel::updater::libarchive
