// How the updater reaches the person in front of it: a question, a message, a progress window. The core and
// the drivers show nothing by any other way; the plug-in hands them the one implementation over the
// platform's dialogs and progress window (user/PlatformUser.h).
#pragma once

#include "platform/Platform.h"
#include "updater/download/Download.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quorbel::updater {

// A download the person watches, and may stop until its last byte.
class ProgressView : public DownloadEvents {
  public:
    // Set once the person pressed Cancel or `cancel` was called; hand it to the download.
    virtual const std::atomic<bool>& cancel_flag() const = 0;
    // Any thread.
    virtual void cancel() = 0;
    // The download is over: the bar is full, the text says so, and Cancel no longer applies.
    virtual void installing() = 0;
};

class UpdateUser {
  public:
    virtual ~UpdateUser() = default;
    // Waits on this worker for the answer: the index of the button pressed; none when the dialog was closed
    // otherwise or the application ends meanwhile.
    virtual std::optional<std::size_t> ask(MessageDialog) = 0;
    // Shows a message and waits until it is closed.
    virtual void tell(MessageDialog) = 0;
    // A progress window above the window `parent` for the download of `version`; every event also goes on to
    // `forward` (the page's channel). The window closes when the view goes.
    virtual std::unique_ptr<ProgressView> progress(const std::string& version, const std::string& parent,
                                                   DownloadEvents& forward) = 0;
};

} // namespace quorbel::updater
