// What each endpoint said of when to ask it again, kept in this copy's data folder, so that the server's word
// and the back-off hold across checks and starts.
#pragma once

#include "updater/check/Pace.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

// The name of the file, in the application's own data folder.
inline constexpr std::string_view endpoint_waits_file_name = "endpoint-waits";

// The file `folder`/endpoint-waits: read without blocking or following a link (a damaged, absent or
// unreadable one holds nothing back), written beside itself and renamed over. Only the endpoints of
// `endpoints` are kept. Without a folder, or with one that cannot be written, nothing is remembered and
// standard error says so once for this object. Two processes of one copy may each write over what the other
// just wrote: the loss is at most one early request, so they take no turns.
class EndpointWaitsFile final : public EndpointPace {
  public:
    // `random`: uniform in [0, 1), the back-off's spread; unset, the system's random source.
    EndpointWaitsFile(std::optional<std::filesystem::path> folder, std::vector<std::string> endpoints,
                      std::function<double()> random = {});

    std::optional<Deferral> deferral(const std::string& endpoint, WallTime now) override;
    void heard(const std::string& endpoint, const ServerWord&, WallTime now) override;

    std::vector<EndpointWait> read() const;

  private:
    void keep(const std::vector<EndpointWait>&);

    std::optional<std::filesystem::path> m_folder;
    std::vector<std::string> m_endpoints;
    std::function<double()> m_random;
    std::mutex m_mutex;
    bool m_told_unkept = false;
};

} // namespace quorbel::updater
