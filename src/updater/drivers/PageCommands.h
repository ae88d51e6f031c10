// The page's commands of the updater: check, download, download_and_install and install. A found update and
// downloaded bytes are resources of the page's web view, named by their ids.
#pragma once

#include "bridge/Plugin.h"
#include "updater/core/Core.h"
#include "updater/drivers/InstallAtQuit.h"

#include <stop_token>

namespace quorbel::updater {

class PageCommands {
  public:
    PageCommands(UpdaterCore&, UpdateUser&, InstallAtQuit&, std::stop_token exit);

    void add_to(CommandTable&);

  private:
    enum class AndInstall { No, Yes };

    Result<Response> check(Invocation&);
    Result<Response> download(Invocation&, AndInstall);
    Result<Response> install(Invocation&);

    UpdaterCore& m_core;
    UpdateUser& m_user;
    InstallAtQuit& m_at_quit;
    std::stop_token m_exit;
};

} // namespace quorbel::updater
