// A resource that records its closing, for the tests of the resource tables.
#pragma once

#include "bridge/Resources.h"

#include <string>
#include <vector>

namespace quorbel::testing {

struct Closable : Resource {
    std::vector<std::string>* log;
    std::string name;
    Closable(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
    void close() override { log->push_back(name); }
};

} // namespace quorbel::testing
