// The word at start about a copy that an update left and this one could not remove (a bundle root unpacked
// in the user's folder): told once, with the command that removes it, and "Remove…" when administrator
// rights can be asked for.
#pragma once

#include "updater/core/Core.h"

#include <functional>
#include <stop_token>
#include <vector>

namespace quorbel::updater {

class LeftoverNotice {
  public:
    LeftoverNotice(UpdaterCore&, UpdateUser&, std::stop_token exit);

    // After the page has loaded: on a worker that `spawn` starts, the start's clean-up runs (unless an
    // installation ran it already) and the leftovers it could not remove that were not told of before are
    // told, one dialog each.
    void begin(const std::function<void(std::function<void()>)>& spawn);

  private:
    void tell(const std::vector<Leftover>&);

    UpdaterCore& m_core;
    UpdateUser& m_user;
    std::stop_token m_exit;
};

} // namespace quorbel::updater
