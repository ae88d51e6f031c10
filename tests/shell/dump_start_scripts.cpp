// Prints the bridge's start scripts as a JSON array, for the page-side tests that run them under node.
//   dump_start_scripts <call key> <window label> <webview label>
#include "bridge/PageScripts.h"

#include <cstdio>
#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <call key> <window label> <webview label>\n", argv[0]);
        return 2;
    }
    auto scripts = quorbel::bridge_start_scripts(argv[1], argv[2], argv[3], quorbel::FreezePrototype::No);
    std::puts(nlohmann::json(scripts).dump().c_str());
    return 0;
}
