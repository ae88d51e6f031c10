/*
 * Maps command names to handlers and runs them on the calling thread or on one of the bridge's
 * workers. In both modes run_guarded turns a standard exception into a failure, and the outcome
 * goes to Invocation::respond.
 */
#include "bridge/Plugin.h"

#include "bridge/Bridge.h"
#include "bridge/WorkerPool.h"

namespace quorbel {

CommandTable& CommandTable::add(std::string name, Mode mode, CommandFn fn) {
    // A name added twice keeps the later handler.
    m_commands.insert_or_assign(std::move(name), Entry{mode, std::move(fn)});
    return *this;
}

namespace {

Result<Response> run_guarded(const CommandFn& fn, Invocation& invocation) {
    // No exception may leave a handler: it would cross the event loop or a worker thread.
    try {
        return fn(invocation);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

} // namespace

bool CommandTable::handle(Invocation& invocation) const {
    auto it = m_commands.find(std::string(invocation.command()));
    // Nothing has been answered at this point, so on false the reply is still the caller's to
    // give.
    if (it == m_commands.end())
        return false;
    const Entry& entry = it->second;
    if (entry.mode == Mode::Sync) {
        invocation.respond(run_guarded(entry.fn, invocation));
    } else {
        // The job may outlive this frame, so it copies the handler and takes over the call.
        // `invocation` is moved from afterwards and must not be used by the caller.
        invocation.bridge().workers().spawn(
            [fn = entry.fn, call = std::move(invocation)]() mutable { call.respond(run_guarded(fn, call)); });
    }
    return true;
}

} // namespace quorbel
