// The way back from a release that failed its trial: the exchange to the kept previous release, the failure
// remembered, the word for the version gone back to, and its start. The third start of a release on trial
// takes it, and so does the watcher of its first start.
#pragma once

#include "base/Result.h"
#include "updater/core/Trial.h"
#include "updater/install/Kept.h"
#include "updater/install/Target.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::updater {

// The file, in this copy's data folder, of the word the way back leaves for the version it went back to:
// "<version> <reason>", one line; removed once told.
inline constexpr std::string_view undone_file_name = "undone";

struct WayBack {
    std::string version; // the release on trial, which failed
    std::string reason;  // what ended its trial: "exit status 3", "signal SIGSEGV", ...
    std::optional<std::filesystem::path> data_folder;
    std::vector<std::string> args; // the previous program's arguments after its path
    // Starts the previous program, its path first.
    std::function<Result<>(const std::vector<std::string>&)> start;
    // Tests: runs before each step ("check", "exchange", "flush", "rename", "record", "word", "start"), where
    // a test may end the process.
    std::function<void(std::string_view)> before_step;
    // The exchange, when not exchange_back itself (one that asks for administrator rights when needed).
    std::function<Result<ExchangedBack>(const BundleTarget&, const ExchangeBackOptions&)> exchange;
};

// Exchanges the bundles back, records the failure, leaves the word and starts the previous program at the
// bundle path. Exchanged first and recorded after: a kill in between leaves the previous release at the
// bundle path, which never counts the failed one's starts, rather than the failed one with its trial
// forgotten. A failure to exchange changes nothing and says why; a failure to start the previous program
// is only a line on standard error, since the bundles have changed places by then.
Result<ExchangedBack> go_back(const BundleTarget&, TrialFile&, const WayBack&);

} // namespace quorbel::updater
