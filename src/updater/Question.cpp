// The words of the update question.
#include "updater/Question.h"

#include "updater/Progress.h"

namespace quorbel::updater {

// An unknown size counts as too large; a known one needs consent only above the limit, so exactly
// 262144 bytes passes without it and 262145 does not.
bool needs_metered_consent(const UpdateFacts& facts) {
    return facts.metered && (!facts.download_size || *facts.download_size > metered_free_bytes);
}

UpdateQuestion update_question(const UpdateFacts& facts) {
    const auto& version = facts.version;
    // Comes first, so an update that cannot be installed gets the same title and no metered
    // warning even when critical; false leaves nothing to answer.
    if (facts.cannot_install)
        return {"Update Available", "Update " + version + " is available. " + *facts.cannot_install, false};
    UpdateQuestion question;
    question.title = facts.critical ? "Important Update" : "Update Available";
    question.message = facts.critical ? "Update " + version + " is an important update."
                                      : "Update " + version + " is available.";
    // The consent test also passes with no size, so the size must be checked again before it is
    // dereferenced.
    if (needs_metered_consent(facts)) {
        question.message += facts.download_size ? " It is a " + decimal_size_text(*facts.download_size) +
                                                      " download, and your connection is metered."
                                                : " Its size is unknown, and your connection is metered.";
    }
    question.message += " Install now?";
    return question;
}

} // namespace quorbel::updater
