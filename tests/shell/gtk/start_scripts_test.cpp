// The dialog and opener start scripts in a real WebKit web view. The page-side bridge is replaced by a
// stand-in `window.quorbel.callCommand` that records its calls, so these tests see exactly what the scripts
// send.
#include "Desktop.h"
#include "services/Services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

using namespace quorbel;
using namespace quorbel::testing;
using nlohmann::json;

namespace {

// Notes each call in window.__calls and answers with a resolved promise: true for the confirm
// command, false for the others. The object is frozen, so the scripts under test can't swap
// callCommand for their own.
constexpr const char* recording_bridge = R"JS(
window.__calls = [];
window.quorbel = Object.freeze({
  callCommand: function (command, args) {
    window.__calls.push({ command: command, args: args });
    return Promise.resolve(command === 'plugin:dialog|confirm');
  }
});
)JS";

// The links cover the cases of the table below by target, scheme and nesting. clickOn clears the
// records, sends a synthetic click and returns both records as JSON; dispatchEvent runs the
// listeners before it returns, so the calls are already noted by then.
constexpr const char* page = R"HTML(<!doctype html>
<html><body>
<a id="blank" target="_blank" href="https://example.com/x?q=1">blank</a>
<a id="plain" href="https://example.com/plain">plain</a>
<a id="local" target="_blank" href="/local/page">local</a>
<a id="ftp" target="_blank" href="ftp://example.com/f">ftp</a>
<a id="mail" target="_blank" href="mailto:ada@example.com">mail</a>
<a id="tel" href="tel:+123">tel</a>
<a id="nohref" target="_blank">no href</a>
<a id="nested" target="_blank" href="https://example.com/a/../b"><span id="inner">inner</span></a>
<a id="prevented" target="_blank" href="https://example.com/p">prevented</a>
<svg><a id="svgblank" target="_blank" href="https://example.com/svg"><text id="svgtext" y="10">s</text></a>
<a id="svgplain" href="https://example.com/svgplain"><text y="20">p</text></a></svg>
<div id="host"></div>
<script>
  document.getElementById('prevented').addEventListener('click', function (e) { e.preventDefault(); });
  // A link inside a shadow tree is found through the event's composed path.
  var shadow = document.getElementById('host').attachShadow({ mode: 'open' });
  shadow.innerHTML = '<a id="shadowed" target="_blank" href="https://example.com/shadow"><b>s</b></a>';
  // Runs after the opener's listener: records whether it took the click, then keeps the page where it is.
  window.__prevented = null;
  window.addEventListener('click', function (e) { window.__prevented = e.defaultPrevented; e.preventDefault(); });
  window.clickOn = function (element, init) {
    window.__calls = [];
    window.__prevented = null;
    element.dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, composed: true }, init)));
    return JSON.stringify({ calls: window.__calls, prevented: window.__prevented });
  };
</script>
</body></html>)HTML";

// Each test gets a fresh web view with the start scripts installed and the page loaded. SetUp
// leaves the page ready, and the tests then talk to it through evaluate() alone.
class StartScripts : public ::testing::Test {
  protected:
    void SetUp() override {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The bridge comes first because scripts run in the order they are added, so
        // window.quorbel is there before the plugins' scripts start.
        std::vector<std::string> scripts{recording_bridge};
        for (const auto& plugin : {make_dialog_plugin(), make_opener_plugin(OpenLinks::Yes)}) {
            for (auto& script : plugin->start_scripts())
                scripts.push_back(script);
        }
        for (const auto& source : scripts) {
            // Injected at document start, ahead of the page's own scripts. The page's window
            // listener is thus added after the opener's and sees what the opener did with a click.
            WebKitUserScript* script =
                webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            // The content manager keeps its own reference, so ours can be dropped right away.
            webkit_user_script_unref(script);
        }
        // The content manager can be set only while the view is being built, hence g_object_new
        // with the property.
        m_view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
        g_object_unref(content);
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show_all(m_window);

        // The signal handler writes to this local through a pointer, so the handler is
        // disconnected below before SetUp returns.
        bool loaded = false;
        g_signal_connect(m_view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED)
                                 *static_cast<bool*>(data) = true;
                         }),
                         &loaded);
        webkit_web_view_load_html(m_view, page, "http://app.test/index.html");
        ASSERT_TRUE(run_main_loop_until([&] { return loaded; })) << "the page did not load";
        g_signal_handlers_disconnect_by_data(m_view, &loaded);
    }

    // The view sits in the window and goes with it, so m_view must not be used after this.
    void TearDown() override { gtk_widget_destroy(m_window); }

    // Evaluates `script` in the page and returns its value as text (JSON for objects).
    std::string evaluate(const std::string& script) {
        // Lives on the stack while WebKit holds its address. The function therefore keeps the main
        // loop running until the callback has set `done`.
        struct Outcome {
            bool done = false;
            std::string value;
        } outcome;
        // No world name is given, so the script runs in the page's own world and sees
        // window.__calls and clickOn.
        webkit_web_view_evaluate_javascript(
            m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* outcome = static_cast<Outcome*>(data);
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (value) {
                    // A string is returned as it is, without JSON quotes, so what clickOn returns
                    // can be parsed directly. Other values are turned into JSON.
                    gchar* text =
                        jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
                    // A value with no JSON form, such as undefined, gives a null text here.
                    outcome->value = text ? text : "undefined";
                    g_free(text);
                    g_object_unref(value);
                } else {
                    // A script error comes back as text that is not JSON, so it shows up in the
                    // caller's failure message.
                    outcome->value = std::string("error: ") + (error ? error->message : "?");
                    g_clear_error(&error);
                }
                // Set last: it ends the wait, and the value must be complete by then.
                outcome->done = true;
            },
            &outcome);
        EXPECT_TRUE(run_main_loop_until([&] { return outcome.done; }));
        return outcome.value;
    }

    // Borrowed: the window's container holds the view.
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
};

} // namespace

TEST_F(StartScripts, ExternalLinkClicksGoToTheOpenerByTheirRules) {
    struct Case {
        std::string target; // an expression for the clicked element
        json init;          // MouseEvent options
        // The URL the opener has to be given, or empty when the click must not reach it.
        std::optional<std::string> opened;
    };
    auto id = [](const char* name) { return std::string("document.getElementById('") + name + "')"; };
    // A target of "_blank" opens on a plain left click, but not with Meta, Alt or another button.
    // A link without a target needs Ctrl or Shift. Links into the application and ftp links are
    // left alone either way. The expected URL is the resolved one: "/a/../b" is passed on as "/b".
    const std::vector<Case> cases = {
        {id("blank"), json::object(), "https://example.com/x?q=1"},
        {id("blank"), {{"metaKey", true}}, std::nullopt},
        {id("blank"), {{"altKey", true}}, std::nullopt},
        {id("blank"), {{"button", 1}}, std::nullopt},
        {id("plain"), json::object(), std::nullopt},
        {id("plain"), {{"ctrlKey", true}}, "https://example.com/plain"},
        {id("plain"), {{"shiftKey", true}}, "https://example.com/plain"},
        {id("local"), json::object(), std::nullopt},
        {id("local"), {{"ctrlKey", true}}, std::nullopt},
        {id("ftp"), json::object(), std::nullopt},
        {id("mail"), json::object(), "mailto:ada@example.com"},
        {id("tel"), json::object(), std::nullopt},
        {id("tel"), {{"shiftKey", true}}, "tel:+123"},
        {id("nohref"), json::object(), std::nullopt},
        {id("inner"), json::object(), "https://example.com/b"},
        {id("prevented"), json::object(), std::nullopt},
        {"document.getElementById('host').shadowRoot.querySelector('b')", json::object(),
         "https://example.com/shadow"},
        {"document.body", {{"ctrlKey", true}}, std::nullopt},
        // SVG links follow the same rules as HTML links.
        {id("svgtext"), json::object(), "https://example.com/svg"},
        {id("svgplain"), json::object(), std::nullopt},
        {id("svgplain"), {{"ctrlKey", true}}, "https://example.com/svgplain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.init.dump());
        // The options are dumped as JSON, which is also a valid JavaScript object literal, so
        // {"ctrlKey":true} goes straight into the call.
        auto text = evaluate("clickOn(" + c.target + ", " + c.init.dump() + ")");
        // Parsed without exceptions, so an "error: ..." text fails the check below with its
        // message instead of throwing.
        auto outcome = json::parse(text, nullptr, false);
        ASSERT_FALSE(outcome.is_discarded()) << text;
        if (c.opened) {
            // Exactly one call: a click handled twice would open the link twice.
            ASSERT_EQ(outcome["calls"].size(), 1u) << text;
            EXPECT_EQ(outcome["calls"][0]["command"], "plugin:opener|open_url");
            EXPECT_EQ(outcome["calls"][0]["args"], (json{{"url", *c.opened}}));
            EXPECT_EQ(outcome["prevented"], true) << "the web view would follow the link too";
        } else {
            // `prevented` is not compared here because it varies: the page itself has already
            // cancelled the click on the "prevented" link.
            EXPECT_EQ(outcome["calls"], json::array()) << text;
        }
    }
    // Clicks the opener ignores keep their default action.
    auto plain = json::parse(evaluate("clickOn(document.getElementById('plain'), {})"));
    // The page records the flag before it cancels the click itself, so false means that nothing
    // ahead of it, the opener included, took the click.
    EXPECT_EQ(plain["prevented"], false);
}

// The dialogs can't block the page here: alert returns undefined at once and confirm returns a
// promise where a browser gives a boolean.
TEST_F(StartScripts, AlertAndConfirmBecomeDialogCalls) {
    auto outcome = json::parse(evaluate(R"JS(
      (function () {
        window.__calls = [];
        var results = {
          alert: String(window.alert('Saved')),
          alertNumber: String(window.alert(42)),
          confirmIsPromise: window.confirm({ toString: function () { return 'Go?'; } }) instanceof Promise
        };
        results.calls = window.__calls;
        return JSON.stringify(results);
      })())JS"));
    EXPECT_EQ(outcome["alert"], "undefined");
    EXPECT_EQ(outcome["alertNumber"], "undefined");
    EXPECT_EQ(outcome["confirmIsPromise"], true);
    // Arguments arrive as strings, in call order: 42 becomes "42", and the object is sent as the
    // "Go?" its toString returns.
    EXPECT_EQ(outcome["calls"], json::parse(R"([
        {"command": "plugin:dialog|message", "args": {"message": "Saved"}},
        {"command": "plugin:dialog|message", "args": {"message": "42"}},
        {"command": "plugin:dialog|confirm", "args": {"message": "Go?"}}])"));
    // The promise carries the boolean answer.
    EXPECT_EQ(evaluate("window.confirm('x').then(function (v) { window.__answer = v; }); 'asked'"), "asked");
    // The promise's callback runs after the script that asked, so the page is asked again until
    // the value is there; before that the text is "undefined". The recording bridge resolves
    // confirm with true.
    EXPECT_TRUE(run_main_loop_until([&] { return evaluate("String(window.__answer)") == "true"; }));
}
