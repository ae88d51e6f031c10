// Memory of the process tree, from /proc/PID/status (RSS, its peak) and /proc/PID/smaps_rollup (PSS).
#include "shell/gtk/testing/ProcessMemory.h"

#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace quorbel::gtk::testing {

namespace {

int parent_of(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The name may hold spaces and parentheses: the fields follow the last ')'.
    auto end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(end + 1));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    return parent;
}

std::vector<int> tree_of(int root) {
    std::map<int, int> parents;
    if (DIR* proc = opendir("/proc")) {
        while (auto* entry = readdir(proc)) {
            int pid = std::atoi(entry->d_name);
            if (pid > 0)
                parents[pid] = parent_of(pid);
        }
        closedir(proc);
    }
    std::vector<int> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            if (parent == tree[i])
                tree.push_back(pid);
        }
    }
    return tree;
}

// The value in kB of the first line of `file` that starts with `key`.
long kb_of(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key))
            return std::atol(line.c_str() + key.size());
    }
    return 0;
}

std::string name_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Whether a line of smaps starts a mapping ("7f12...-7f34... rw-s ... NAME") rather than giving one of its
// figures ("Pss:   12 kB").
bool starts_mapping(const std::string& line) {
    auto range = line.substr(0, line.find(' '));
    return range.find('-') != std::string::npos &&
           range.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

// The PSS of the window's pixel buffers in this process: the X server's shared images and the pages WebKit's
// web process paints into. Their size follows the window's, and they come with the first paint, whenever that
// falls in a start.
long pixel_buffers_pss_kb() {
    std::ifstream in("/proc/self/smaps");
    long pss = 0;
    bool pixels = false;
    for (std::string line; std::getline(in, line);) {
        if (starts_mapping(line))
            pixels = line.find(" /SYSV") != std::string::npos ||
                     line.find(" /memfd:WebKitSharedMemory") != std::string::npos;
        else if (pixels && line.starts_with("Pss:"))
            pss += std::atol(line.c_str() + 4);
    }
    return pss;
}

} // namespace

std::string process_memory_line(const std::string& when) {
    int self = getpid();
    auto status = "/proc/" + std::to_string(self) + "/status";
    long ours = 0, tree = 0;
    std::ostringstream each;
    for (int pid : tree_of(self)) {
        long pss = kb_of("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:");
        if (pss == 0)
            continue;
        auto name = name_of(pid);
        tree += pss;
        if (!name.starts_with("WebKit"))
            ours += pss;
        each << ' ' << name << '=' << pss;
    }
    std::ostringstream line;
    line << "at=" << when << " ui_hwm_kb=" << kb_of(status, "VmHWM:")
         << " ui_rss_kb=" << kb_of(status, "VmRSS:")
         << " ui_pss_kb=" << kb_of("/proc/" + std::to_string(self) + "/smaps_rollup", "Pss:")
         << " ui_pixels_pss_kb=" << pixel_buffers_pss_kb() << " ours_pss_kb=" << ours
         << " tree_pss_kb=" << tree << each.str();
    return line.str();
}

} // namespace quorbel::gtk::testing
