// The way back from a release that failed its trial.
#include "updater/core/WayBack.h"

#include "base/Notice.h"
#include "updater/core/DataFile.h"

namespace quorbel::updater {

// Undoes an update in a fixed order: exchange, record, word, start. A failed exchange returns at
// TRY, before the trial file or the word is written, while a failed start is only reported and the
// caller still gets the exchange's result. The exchange's own steps reach before_step under their
// back_step_name. Without a data folder no word is left, and an unset `start` counts as a failed
// one.
Result<ExchangedBack> go_back(const BundleTarget& target, TrialFile& trial, const WayBack& way) {
    auto step = [&](std::string_view name) {
        if (way.before_step)
            way.before_step(name);
    };
    ExchangeBackOptions options;
    options.before_step = [&](BackStep s) { step(back_step_name(s)); };
    auto back = TRY(way.exchange ? way.exchange(target, options) : exchange_back(target, options));
    step("record");
    trial.trial_failed(way.version, way.reason);
    step("word");
    if (way.data_folder)
        keep_data_file(*way.data_folder, undone_file_name, way.version + " " + way.reason + "\n");
    step("start");
    std::vector<std::string> argv{target.executable.string()};
    argv.insert(argv.end(), way.args.begin(), way.args.end());
    if (auto started = way.start ? way.start(argv) : Result<>(failure("nothing starts it")); !started)
        notice("could not start " + argv[0] + "; start it again", started.error());
    return back;
}

} // namespace quorbel::updater
