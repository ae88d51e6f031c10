// libcurl's function table, loaded once when the first request needs it.
#include "updater/transport/Libcurl.h"

namespace quorbel::updater::libcurl {

const Api* api() {
    return loaded_table<Api>().get();
}

std::optional<std::string> load_error() {
    return loaded_table<Api>().error;
}

} // namespace quorbel::updater::libcurl
