// Going back where only administrator rights may change the bundle's folder: the installation helper of the
// bundle makes that one exchange, started by the elevation program, and nothing else.
#pragma once

#include "base/Error.h"
#include "updater/install/Install.h"
#include "updater/install/Target.h"

#include <string>

namespace quorbel::updater {

// Whether going back was refused only because this user may not write the bundle's folder.
bool needs_rights(const Error& refused);

struct BackWithRights {
    bool went_back = false;
    std::string not_given; // the elevation's failure: the person cancelled, or was refused
    std::string command;   // no program here asks for the rights: what to run by hand
    // Neither, and not gone back: the bundle has no installation helper to use the rights.
};

// Runs the helper beside the program at the bundle path through `elevate` (one prompt) when `can_elevate`,
// else says what to run. Whether it went back is read from the folder afterwards, not from an exit status:
// the folder kept before stands at the bundle path.
BackWithRights go_back_with_rights(const BundleTarget&, bool can_elevate, const Elevate& elevate);

// What the person runs to go back by hand: "sudo '<helper>' --go-back '<bundle>'".
std::string go_back_command(const BundleTarget&);

} // namespace quorbel::updater
