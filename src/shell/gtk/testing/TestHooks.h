// Test builds only: what they add to the GTK backend, WebKit automation for WebDriver and the benchmark
// hooks.
#pragma once

#include "shell/gtk/Connections.h"
#include "shell/gtk/Hooks.h"

#include <string>
#include <vector>

namespace quorbel::gtk::testing {

class TestHooks final : public BackendHooks {
  public:
    TestHooks(HookHost& host, const std::vector<std::string>& args);

    bool automation() const override { return m_automation; }
    void prepare_context(WebKitWebContext*) override;
    void prepare_settings(WebKitSettings*) override;
    void prepare_content(Window&, WebKitUserContentManager*) override;
    // Main thread: the start's update check has been answered (or it was waited for long enough).
    void on_start_checked();

  private:
    void enable_automation(WebKitWebContext*);
    void on_automation_started(WebKitAutomationSession*);
    WebKitWebView* web_view_for_driver();
    void on_bench_message(std::string message);
    void on_cold_loaded();

    HookHost& m_host;
    bool m_automation = false;
    // QUORBEL_BENCH: which benchmark the page runs; empty: none.
    std::string m_bench;
    bool m_loaded = false;   // the cold start's page has loaded
    bool m_reported = false; // and its phases have been printed
    std::vector<SignalConnection> m_connections;
};

} // namespace quorbel::gtk::testing
