// GTK 3 + WebKitGTK backend of the platform interface: event loop, windows, web views, URI schemes, menu bar.
#include "shell/Backend.h"

#include "bridge/Bridge.h"
#include "shell/gtk/GObjectPtr.h"
#include "shell/gtk/GtkDialogs.h"
#include "shell/gtk/MenuModel.h"
#include "shell/posix/Posix.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef QUORBEL_ELEVATE
#error "QUORBEL_ELEVATE names the program that runs a command with administrator rights"
#endif

namespace quorbel {

namespace {

using gtk::GObjectPtr;
using nlohmann::json;

constexpr std::string_view drag_event_prefix = "quorbel://drag-";

// Everything the backend keeps about one window and its web view.
struct WindowRecord {
    uint64_t id = 0;
    std::string label;
    std::string webview_label;
    GtkWindow* window = nullptr;
    WebKitWebView* webview = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    WebviewSetup setup;

    // A file drag in progress over the web view.
    std::vector<std::string> drag_paths;
    bool drag_known = false;
    bool drag_dropping = false;
    guint pending_leave = 0;
    double drag_x = 0, drag_y = 0;
};

// G_CALLBACK is a macro, which a lambda with commas in its body cannot pass through.
template <typename Function> GCallback as_callback(Function* function) {
    return reinterpret_cast<GCallback>(function);
}

std::string bytes_expression(std::string_view bytes) {
    std::string expression = "new Uint8Array([";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            expression += ',';
        expression += std::to_string(static_cast<uint8_t>(bytes[i]));
    }
    return expression + "]).buffer";
}

std::string reply_content_type(Reply::Kind kind) {
    switch (kind) {
    case Reply::Kind::Json:
        return "application/json";
    case Reply::Kind::Text:
        return "text/plain";
    case Reply::Kind::Bytes:
        break;
    }
    return "application/octet-stream";
}

struct SchemeReply {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

void finish_request(WebKitURISchemeRequest* request, SchemeReply reply) {
    gsize size = reply.body.size();
    // The stream owns the body from here on: no copy.
    auto* body = new std::string(std::move(reply.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response =
        GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), reply.status, nullptr);
    // WebKit's own MIME handling reads the content type; fetch() reads the header.
    webkit_uri_scheme_response_set_content_type(response.get(), reply.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : reply.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream)
        return body;
    char buffer[16384];
    for (;;) {
        gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (got <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(got));
    }
    g_object_unref(stream);
    return body;
}

std::string_view header_value(SoupMessageHeaders* headers, const char* name) {
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
}

std::vector<std::string> file_paths_of(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** uri = uris; uri && *uri; ++uri) {
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return paths;
}

bool offers_uri_list(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list)
            return true;
    }
    return false;
}

class GtkBackend final : public Backend {
  public:
    explicit GtkBackend(const std::vector<std::string>& args) {
#ifdef QUORBEL_AUTOMATION
        // Test builds: output must survive a test that ends the process.
        setvbuf(stdout, nullptr, _IOLBF, 0);
        for (const auto& arg : args)
            m_automation |= arg == "--automation";
        if (const char* bench = g_getenv("QUORBEL_BENCH"))
            m_bench = bench;
#else
        (void)args;
#endif
        m_display_ok = gtk_init_check(nullptr, nullptr);
    }

    ~GtkBackend() override {
        if (m_eval_source)
            g_source_remove(m_eval_source);
        if (m_loop)
            g_main_loop_unref(m_loop);
    }

    Result<> install_default_menu(const AboutInfo& about) override {
        if (!m_display_ok)
            return failure("failed to initialize GTK: cannot open the display");
        m_about = about;
        m_menu = gtk::default_menu_bar(about.name);
        return {};
    }

    Result<> create_window(const WindowConfig& config, const WebviewSetup& setup) override;

    Result<int> run_event_loop(std::function<Result<>()> ready) override {
        if (!m_display_ok)
            return failure("failed to initialize GTK: cannot open the display");
        if (syscall(SYS_gettid) != getpid())
            return failure("the event loop must run on the main thread");
        m_loop = g_main_loop_new(nullptr, FALSE);
        struct Start {
            GtkBackend* self;
            std::function<Result<>()> ready;
        };
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer data) -> gboolean {
                auto* start = static_cast<Start*>(data);
                if (auto done = start->ready(); !done) {
                    start->self->m_ready_error = done.error();
                    start->self->quit(101);
                }
                return G_SOURCE_REMOVE;
            },
            new Start{this, std::move(ready)}, [](gpointer data) { delete static_cast<Start*>(data); });
        m_running = true;
        g_main_loop_run(m_loop);
        m_running = false;
        // Windows still open when the loop was told to end go with it.
        while (!m_windows.empty())
            gtk_widget_destroy(GTK_WIDGET(m_windows.begin()->second->window));
        if (m_ready_error)
            return failure(*m_ready_error);
        return m_exit_status;
    }

  protected:
    void dispatch_impl(std::function<void()> job) override {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(job)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void eval_impl(const std::string& webview, std::string script) override {
        // Scripts run in the order they were asked for, whichever thread asked.
        {
            std::lock_guard lock(m_eval_mutex);
            m_evals.emplace_back(webview, std::move(script));
            if (!on_main_thread()) {
                if (!m_eval_source)
                    m_eval_source = g_idle_add_full(
                        G_PRIORITY_DEFAULT,
                        [](gpointer data) -> gboolean {
                            auto* self = static_cast<GtkBackend*>(data);
                            {
                                std::lock_guard lock(self->m_eval_mutex);
                                self->m_eval_source = 0;
                            }
                            self->run_evals();
                            return G_SOURCE_REMOVE;
                        },
                        this, nullptr);
                return;
            }
        }
        run_evals();
    }

    void show_message_impl(MessageDialog dialog,
                           std::function<void(std::optional<std::size_t>)> done) override {
        GtkWindow* parent = dialog.parent_window ? window_by_label(*dialog.parent_window) : nullptr;
        gtk::show_message_dialog(parent, std::move(dialog), std::move(done));
    }

    void show_file_chooser_impl(FileChooser chooser,
                                std::function<void(std::optional<std::vector<std::string>>)> done) override {
        GtkWindow* parent = chooser.parent_window ? window_by_label(*chooser.parent_window) : nullptr;
        gtk::show_file_chooser_dialog(parent, std::move(chooser), std::move(done));
    }

    Result<> run_elevated_impl(const std::string& shell_command) override {
        return posix::run_elevated(QUORBEL_ELEVATE, shell_command);
    }

    Result<> spawn_detached_impl(const std::vector<std::string>& argv) override {
        return posix::spawn_detached(argv);
    }

    Result<> reveal_impl(const std::string& canonical_path) override {
        return gtk::reveal_in_file_manager(canonical_path);
    }

    bool request_exit_impl(std::optional<int> code) override {
        if (!m_running)
            return false;
        // Nothing in this program vetoes an exit request.
        quit(code.value_or(0));
        return true;
    }

  private:
    static bool on_main_thread() {
        return syscall(SYS_gettid) == getpid();
    }

    void quit(int status) {
        m_exit_status = status;
        if (m_loop)
            g_main_loop_quit(m_loop);
    }

    void run_evals() {
        for (;;) {
            std::pair<std::string, std::string> next;
            {
                std::lock_guard lock(m_eval_mutex);
                if (m_evals.empty())
                    return;
                next = std::move(m_evals.front());
                m_evals.pop_front();
            }
            if (WindowRecord* record = record_by_webview_label(next.first))
                webkit_web_view_evaluate_javascript(record->webview, next.second.data(),
                                                    static_cast<gssize>(next.second.size()), nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
        }
    }

    GtkWindow* window_by_label(std::string_view label) {
        for (auto& [_, record] : m_windows) {
            if (record->label == label)
                return record->window;
        }
        return nullptr;
    }

    WindowRecord* record_by_webview_label(std::string_view label) {
        for (auto& [_, record] : m_windows) {
            if (record->webview_label == label)
                return record.get();
        }
        return nullptr;
    }

    WindowRecord* record_by_webview(WebKitWebView* webview) {
        for (auto& [_, record] : m_windows) {
            if (record->webview == webview)
                return record.get();
        }
        return nullptr;
    }

    WindowRecord* focused_record() {
        for (auto& [_, record] : m_windows) {
            if (gtk_window_is_active(record->window))
                return record.get();
        }
        return m_windows.empty() ? nullptr : m_windows.begin()->second.get();
    }

    void register_schemes(WebKitWebContext*);
    void on_page_request(WebKitURISchemeRequest*);
    void on_call_request(WebKitURISchemeRequest*);
    void on_posted_call(WindowRecord&, std::string text);
    GtkWidget* build_menu_bar(WindowRecord&);
    void on_menu_action(gtk::MenuAction);
    void on_window_destroyed(uint64_t id);
    void connect_drops(WindowRecord&);
    void emit_drag(WindowRecord&, std::string_view kind, bool with_paths);
#ifdef QUORBEL_AUTOMATION
    void enable_automation(WebKitWebContext*);
    void install_bench_hook(WindowRecord&, WebKitUserContentManager*);
#endif

    bool m_display_ok = false;
    bool m_automation = false;
    std::string m_bench;
    AboutInfo m_about;
    std::vector<gtk::SubmenuSpec> m_menu;
    GMainLoop* m_loop = nullptr;
    bool m_running = false;
    int m_exit_status = 0;
    std::optional<std::string> m_ready_error;
    std::map<uint64_t, std::unique_ptr<WindowRecord>> m_windows;
    uint64_t m_next_window_id = 1;
    std::vector<WebKitWebContext*> m_contexts_with_schemes;

    std::mutex m_eval_mutex;
    std::deque<std::pair<std::string, std::string>> m_evals;
    guint m_eval_source = 0;
};

void GtkBackend::register_schemes(WebKitWebContext* context) {
    if (std::ranges::find(m_contexts_with_schemes, context) != m_contexts_with_schemes.end())
        return;
    m_contexts_with_schemes.push_back(context);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    std::string page_scheme(wire::page_scheme), call_scheme(wire::call_scheme);
    // The page origin is a secure context with its own storage, like an https origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, call_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, call_scheme.c_str());
    webkit_web_context_register_uri_scheme(
        context, page_scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<GtkBackend*>(self)->on_page_request(request);
        },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        context, call_scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<GtkBackend*>(self)->on_call_request(request);
        },
        this, nullptr);
}

void GtkBackend::on_page_request(WebKitURISchemeRequest* request) {
    WindowRecord* record = record_by_webview(webkit_uri_scheme_request_get_web_view(request));
    if (!record || !record->setup.serve_page) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page for this web view");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    PageRequest page{method ? method : "GET", webkit_uri_scheme_request_get_uri(request)};
    PageResponse response = record->setup.serve_page(page);
    finish_request(request, {response.status, response.content_type, std::move(response.headers),
                             std::move(response.body)});
}

namespace call_reply {

const std::string outcome_header(wire::outcome_header);
const std::string callback_header(wire::callback_header);
const std::string error_header(wire::error_header);
const std::string key_header(wire::key_header);

// Every reply on the call scheme is readable from any origin, its outcome header included.
std::vector<std::pair<std::string, std::string>> cors_headers() {
    return {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Expose-Headers", outcome_header}};
}

SchemeReply answer(int status, Reply reply) {
    auto headers = cors_headers();
    auto type = reply_content_type(reply.kind);
    headers.emplace_back("Content-Type", type);
    headers.emplace_back(outcome_header, reply.ok ? "ok" : "error");
    return SchemeReply{status, std::move(type), std::move(headers), std::move(reply.body)};
}

} // namespace call_reply

void GtkBackend::on_call_request(WebKitURISchemeRequest* request) {
    using call_reply::answer;
    const char* method_text = webkit_uri_scheme_request_get_http_method(request);
    std::string_view method = method_text ? method_text : "";
    if (method == "OPTIONS") {
        auto headers = call_reply::cors_headers();
        headers.emplace_back("Access-Control-Allow-Headers", "*");
        headers.emplace_back("Access-Control-Allow-Methods", "POST, OPTIONS");
        finish_request(request, {200, "text/plain", std::move(headers), {}});
        return;
    }
    if (method != "POST") {
        finish_request(request, answer(405, Reply::malformed("only POST and OPTIONS are allowed")));
        return;
    }
    WindowRecord* record = record_by_webview(webkit_uri_scheme_request_get_web_view(request));
    if (!record || !record->setup.bridge) {
        finish_request(request, answer(500, Reply::malformed("no bridge for this web view")));
        return;
    }
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    auto body = read_body(request);
    auto call =
        parse_call_request(webkit_uri_scheme_request_get_path(request), header_value(headers, "Content-Type"),
                           body, header_value(headers, call_reply::callback_header.c_str()),
                           header_value(headers, call_reply::error_header.c_str()),
                           header_value(headers, call_reply::key_header.c_str()));
    if (!call) {
        finish_request(request, answer(400, Reply::malformed(call.error())));
        return;
    }
    const char* uri = webkit_web_view_get_uri(record->webview);
    call->url = uri ? uri : "";
    call->webview = record->webview_label;
    if (headers) {
        // The transport's own headers have been read above; the rest go to the command.
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer data) {
                for (const auto* own :
                     {&call_reply::callback_header, &call_reply::error_header, &call_reply::key_header}) {
                    if (g_ascii_strcasecmp(name, own->c_str()) == 0)
                        return;
                }
                static_cast<Headers*>(data)->emplace_back(name, value);
            },
            &call->headers);
    }
    // The reply may come later, from the worker pool by way of the main thread.
    auto pending = GObjectPtr<WebKitURISchemeRequest>::ref(request);
    record->setup.bridge->receive(std::move(*call), [pending](Reply reply) {
        finish_request(pending.get(), answer(200, std::move(reply)));
    });
}

void GtkBackend::on_posted_call(WindowRecord& record, std::string text) {
    auto call = parse_posted_call(text);
    if (!call) {
        eval_impl(record.webview_label,
                  "console.error(" + json(call.error()).dump(-1, ' ', false, json::error_handler_t::replace) +
                      ")");
        return;
    }
    const char* uri = webkit_web_view_get_uri(record.webview);
    call->url = uri ? uri : "";
    call->webview = record.webview_label;
    uint32_t callback = call->callback, error = call->error;
    std::string webview = record.webview_label;
    record.setup.bridge->receive(std::move(*call), [this, webview, callback, error](Reply reply) {
        std::string value;
        if (reply.kind == Reply::Kind::Json)
            value = reply.body;
        else if (reply.kind == Reply::Kind::Text)
            value = json(reply.body).dump(-1, ' ', false, json::error_handler_t::replace);
        else
            value = bytes_expression(reply.body);
        auto name = "_" + std::to_string(reply.ok ? callback : error);
        eval_impl(webview, "(() => { const f = window[\"" + name + "\"]; if (typeof f === \"function\") f(" +
                               value + "); else console.warn(\"QuorBel: the callback " + name +
                               " is gone; the page was probably reloaded while its command ran.\"); })()");
    });
}

GtkWidget* GtkBackend::build_menu_bar(WindowRecord& record) {
    GtkWidget* bar = gtk_menu_bar_new();
    record.accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(record.window, record.accelerators);
    for (const auto& submenu : m_menu) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), record.accelerators);
        if (!submenu.id.empty())
            gtk_widget_set_name(menu, submenu.id.c_str());
        for (const auto& item : submenu.items) {
            if (item.action == gtk::MenuAction::Separator) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            GtkWidget* entry = gtk_menu_item_new_with_mnemonic(gtk::mnemonic_label(item.text).c_str());
            if (!item.accelerator.empty()) {
                guint key = 0;
                GdkModifierType modifiers{};
                gtk_accelerator_parse(item.accelerator.c_str(), &key, &modifiers);
                gtk_widget_add_accelerator(entry, "activate", record.accelerators, key, modifiers,
                                           GTK_ACCEL_VISIBLE);
            }
            g_object_set_data(G_OBJECT(entry), "quorbel-action",
                              GINT_TO_POINTER(static_cast<int>(item.action) + 1));
            g_signal_connect(
                entry, "activate", as_callback(+[](GtkMenuItem* entry, gpointer self) {
                    auto action = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(entry), "quorbel-action")) - 1;
                    static_cast<GtkBackend*>(self)->on_menu_action(static_cast<gtk::MenuAction>(action));
                }),
                this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
}

void GtkBackend::on_menu_action(gtk::MenuAction action) {
    using gtk::MenuAction;
    if (action == MenuAction::Quit) {
        // Quitting ends the loop at once; it is not an exit request and cannot be vetoed.
        quit(0);
        return;
    }
    if (action == MenuAction::Hide) {
        for (auto& [_, record] : m_windows)
            gtk_window_iconify(record->window);
        return;
    }
    WindowRecord* record = focused_record();
    if (!record)
        return;
    auto edit = [&](const char* command) {
        webkit_web_view_execute_editing_command(record->webview, command);
    };
    switch (action) {
    case MenuAction::About:
        gtk_show_about_dialog(record->window, "program-name", m_about.name.c_str(), "version",
                              m_about.version.c_str(), "title", ("About " + m_about.name).c_str(), nullptr);
        break;
    case MenuAction::CloseWindow:
        gtk_window_close(record->window);
        break;
    case MenuAction::Undo:
        edit(WEBKIT_EDITING_COMMAND_UNDO);
        break;
    case MenuAction::Redo:
        edit(WEBKIT_EDITING_COMMAND_REDO);
        break;
    case MenuAction::Cut:
        edit(WEBKIT_EDITING_COMMAND_CUT);
        break;
    case MenuAction::Copy:
        edit(WEBKIT_EDITING_COMMAND_COPY);
        break;
    case MenuAction::Paste:
        edit(WEBKIT_EDITING_COMMAND_PASTE);
        break;
    case MenuAction::SelectAll:
        edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
    case MenuAction::ToggleFullScreen: {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(record->window));
        if (window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(record->window);
        else
            gtk_window_fullscreen(record->window);
        break;
    }
    case MenuAction::Minimize:
        gtk_window_iconify(record->window);
        break;
    case MenuAction::Zoom:
        if (gtk_window_is_maximized(record->window))
            gtk_window_unmaximize(record->window);
        else
            gtk_window_maximize(record->window);
        break;
    default:
        break;
    }
}

void GtkBackend::emit_drag(WindowRecord& record, std::string_view kind, bool with_paths) {
    if (!record.setup.bridge)
        return;
    json payload = {{"position", {{"x", record.drag_x}, {"y", record.drag_y}}}};
    if (with_paths)
        payload["paths"] = record.drag_paths;
    record.setup.bridge->emit(std::string(drag_event_prefix) + std::string(kind), payload);
}

// File drags from other applications are taken from the web view and reported to the page as events, so the
// page never navigates to a dropped file. Drags that start inside the page are left to WebKit.
void GtkBackend::connect_drops(WindowRecord& record) {
    struct Handlers {
        static bool is_file_drag(GdkDragContext* context) {
            return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
        }
        static gboolean motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                               gpointer data) {
            auto* record = static_cast<WindowRecord*>(data);
            if (!is_file_drag(context))
                return FALSE;
            if (record->pending_leave) {
                g_source_remove(record->pending_leave);
                record->pending_leave = 0;
            }
            record->drag_x = x;
            record->drag_y = y;
            if (!record->drag_known) {
                record->drag_known = true;
                record->drag_dropping = false;
                record->drag_paths.clear();
                gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
            } else {
                static_cast<GtkBackend*>(g_object_get_data(G_OBJECT(widget), "quorbel-backend"))
                    ->emit_drag(*record, "over", false);
            }
            gdk_drag_status(context, GDK_ACTION_COPY, time);
            return TRUE;
        }
        static gboolean drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                             gpointer data) {
            auto* record = static_cast<WindowRecord*>(data);
            if (!is_file_drag(context))
                return FALSE;
            if (record->pending_leave) {
                g_source_remove(record->pending_leave);
                record->pending_leave = 0;
            }
            record->drag_x = x;
            record->drag_y = y;
            record->drag_dropping = true;
            gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
            return TRUE;
        }
        static void received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                             GtkSelectionData* selection, guint, guint time, gpointer data) {
            auto* record = static_cast<WindowRecord*>(data);
            if (!is_file_drag(context))
                return;
            g_signal_stop_emission_by_name(widget, "drag-data-received");
            auto* self = static_cast<GtkBackend*>(g_object_get_data(G_OBJECT(widget), "quorbel-backend"));
            record->drag_paths = file_paths_of(selection);
            if (record->drag_dropping) {
                self->emit_drag(*record, "drop", true);
                gtk_drag_finish(context, TRUE, FALSE, time);
                record->drag_known = false;
                record->drag_dropping = false;
            } else {
                self->emit_drag(*record, "enter", true);
            }
        }
        static void leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
            auto* record = static_cast<WindowRecord*>(data);
            if (!is_file_drag(context))
                return;
            g_signal_stop_emission_by_name(widget, "drag-leave");
            // GTK reports a leave right before a drop; only a leave with no drop after it is a real one.
            if (!record->pending_leave)
                record->pending_leave = g_idle_add(
                    [](gpointer data) -> gboolean {
                        auto* record = static_cast<WindowRecord*>(data);
                        record->pending_leave = 0;
                        if (record->drag_known && !record->drag_dropping) {
                            record->drag_known = false;
                            auto* self = static_cast<GtkBackend*>(
                                g_object_get_data(G_OBJECT(record->webview), "quorbel-backend"));
                            self->emit_drag(*record, "leave", false);
                        }
                        return G_SOURCE_REMOVE;
                    },
                    record);
        }
    };
    GtkWidget* webview = GTK_WIDGET(record.webview);
    g_object_set_data(G_OBJECT(webview), "quorbel-backend", this);
    g_signal_connect(webview, "drag-motion", G_CALLBACK(Handlers::motion), &record);
    g_signal_connect(webview, "drag-drop", G_CALLBACK(Handlers::drop), &record);
    g_signal_connect(webview, "drag-data-received", G_CALLBACK(Handlers::received), &record);
    g_signal_connect(webview, "drag-leave", G_CALLBACK(Handlers::leave), &record);
}

void GtkBackend::on_window_destroyed(uint64_t id) {
    auto it = m_windows.find(id);
    if (it == m_windows.end())
        return;
    auto record = std::move(it->second);
    m_windows.erase(it);
    if (record->pending_leave)
        g_source_remove(record->pending_leave);
    if (record->setup.bridge)
        record->setup.bridge->remove_webview(record->webview_label);
    if (record->accelerators)
        g_object_unref(record->accelerators);
    // The last window gone is an exit request with no code; nothing vetoes it.
    if (m_windows.empty() && m_running)
        quit(0);
}

#ifdef QUORBEL_AUTOMATION
void GtkBackend::enable_automation(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     as_callback(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         auto* self = static_cast<GtkBackend*>(data);
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, self->m_about.name.c_str());
                         unsigned major = 0, minor = 0, micro = 0;
                         std::sscanf(self->m_about.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
                         webkit_application_info_set_version(info, major, minor, micro);
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         g_signal_connect(
                             session, "create-web-view",
                             as_callback(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                 // The driver drives the window `main`; it opens no windows of its own.
                                 auto* self = static_cast<GtkBackend*>(data);
                                 WindowRecord* record = self->record_by_webview_label("main");
                                 return record ? record->webview : nullptr;
                             }),
                             self);
                     }),
                     this);
}

// Benchmark hook of test builds: QUORBEL_BENCH=cold reports exec -> DOMContentLoaded and quits;
// QUORBEL_BENCH=calls:N times N sequential awaited greet calls from the page and quits.
void GtkBackend::install_bench_hook(WindowRecord& record, WebKitUserContentManager* content) {
    if (m_bench.empty())
        return;
    webkit_user_content_manager_register_script_message_handler(content, "quorbelBench");
    g_signal_connect(
        content, "script-message-received::quorbelBench",
        as_callback(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            auto* self = static_cast<GtkBackend*>(data);
            gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
            double now_ns = static_cast<double>(g_get_real_time()) * 1000.0;
            const char* t0 = g_getenv("BENCH_T0_NS");
            double exec_ms = t0 ? (now_ns - g_ascii_strtod(t0, nullptr)) / 1e6 : -1;
            std::printf("BENCH %s exec_to_dcl_ms=%.1f\n", text, exec_ms);
            g_free(text);
            self->quit(0);
        }),
        this);
    std::string script;
    if (m_bench == "cold") {
        script = "document.addEventListener('DOMContentLoaded', () => "
                 "window.webkit.messageHandlers.quorbelBench.postMessage('cold'));";
    } else if (m_bench.starts_with("calls:")) {
        script =
            "document.addEventListener('DOMContentLoaded', async () => {"
            "  const n = " +
            std::to_string(std::stoi(m_bench.substr(6))) +
            ";"
            "  const call = (i) => window.quorbel.callCommand('greet', {name: 'n' + i});"
            "  for (let i = 0; i < 50; i++) await call(i);"
            "  const t0 = performance.now();"
            "  for (let i = 0; i < n; i++) await call(i);"
            "  const ms = performance.now() - t0;"
            "  window.webkit.messageHandlers.quorbelBench.postMessage("
            "    'calls n=' + n + ' ms=' + ms.toFixed(1) + ' calls_per_s=' + Math.round(n / (ms / 1000)));"
            "});";
    }
    auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    (void)record;
}
#endif

Result<> GtkBackend::create_window(const WindowConfig& config, const WebviewSetup& setup) {
    auto record = std::make_unique<WindowRecord>();
    record->id = m_next_window_id++;
    record->label = setup.window_label;
    record->webview_label = setup.webview_label;
    record->setup = setup;

    WebKitWebContext* context = webkit_web_context_get_default();
#ifdef QUORBEL_AUTOMATION
    if (m_automation && !webkit_web_context_is_automation_allowed(context))
        enable_automation(context);
#endif
    register_schemes(context);

    auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    for (const auto& source : setup.start_scripts) {
        auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
    std::string handler(wire::message_handler);
    webkit_user_content_manager_register_script_message_handler(content.get(), handler.c_str());
    g_signal_connect(
        content.get(), ("script-message-received::" + handler).c_str(),
        as_callback(+[](WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data) {
            auto* self = static_cast<GtkBackend*>(data);
            WindowRecord* record = nullptr;
            for (auto& [_, candidate] : self->m_windows) {
                if (webkit_web_view_get_user_content_manager(candidate->webview) == content)
                    record = candidate.get();
            }
            if (!record || !record->setup.bridge)
                return;
            gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
            std::string message = text ? text : "";
            g_free(text);
            self->on_posted_call(*record, std::move(message));
        }),
        this);
#ifdef QUORBEL_AUTOMATION
    install_bench_hook(*record, content.get());
#endif

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#ifdef QUORBEL_AUTOMATION
    // Test builds: the page's console goes to standard output, where end-to-end tests read it.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    if (config.user_agent)
        webkit_settings_set_user_agent(settings, config.user_agent->c_str());

    auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                 "user-content-manager", content.get(), "settings", settings,
                                                 "is-controlled-by-automation", m_automation, nullptr));
    g_object_unref(settings);
    record->webview = webview;

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    record->window = window;
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_keep_below(window, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_accept_focus(window, TRUE);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* menu_bar = build_menu_bar(*record);
    gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(webview), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    // The configured size is the web view's; the menu bar comes on top of it.
    int menu_height = 0;
    gtk_widget_show_all(box);
    gtk_widget_get_preferred_height(menu_bar, nullptr, &menu_height);
    auto width = static_cast<int>(config.width), height = static_cast<int>(config.height);
    gtk_window_set_default_size(window, width, height + menu_height);
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
        GdkGeometry geometry{};
        int hints = 0;
        if (config.min_width || config.min_height) {
            geometry.min_width = static_cast<int>(config.min_width.value_or(0));
            geometry.min_height = static_cast<int>(config.min_height.value_or(0)) + menu_height;
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_width || config.max_height) {
            geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
            geometry.max_height =
                static_cast<int>(config.max_height.value_or(G_MAXSHORT - menu_height)) + menu_height;
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
    if (config.x && config.y)
        gtk_window_move(window, static_cast<int>(*config.x), static_cast<int>(*config.y));
    else
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    uint64_t id = record->id;
    struct DestroyData {
        GtkBackend* self;
        uint64_t id;
    };
    g_signal_connect_data(
        window, "destroy", as_callback(+[](GtkWidget*, gpointer data) {
            auto* d = static_cast<DestroyData*>(data);
            d->self->on_window_destroyed(d->id);
        }),
        new DestroyData{this, id}, [](gpointer data, GClosure*) { delete static_cast<DestroyData*>(data); },
        GConnectFlags{});
    // window.close() from the page, or the driver closing its browsing context.
    g_signal_connect(webview, "close", as_callback(+[](WebKitWebView* view, gpointer) {
                         gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
                     }),
                     nullptr);
    connect_drops(*record);

    WindowRecord& stored = *record;
    m_windows.emplace(id, std::move(record));

    if (config.maximized)
        gtk_window_maximize(window);
    if (config.fullscreen)
        gtk_window_fullscreen(window);
    if (config.visible) {
        gtk_widget_show(GTK_WIDGET(window));
        if (config.focus) {
            gtk_window_present(window);
            gtk_widget_grab_focus(GTK_WIDGET(webview));
        }
    }
    webkit_web_view_load_uri(stored.webview, setup.start_url.c_str());
    return {};
}

} // namespace

std::unique_ptr<Backend> make_platform_backend(const std::vector<std::string>& args) {
    return std::make_unique<GtkBackend>(args);
}

} // namespace quorbel
