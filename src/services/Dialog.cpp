// The dialog service: message, ask and confirm alerts, the open and save file panels, and the page's
// alert/confirm.
#include "services/Services.h"

#include "app/Config.h"
#include "base/Text.h"
#include "bridge/Bridge.h"
#include "bridge/PageScripts.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"

#include <algorithm>
#include <map>
#include <mutex>

// The page's alert and confirm, embedded at build time from src/services/js/dialog.js.
extern const unsigned char quorbel_js_dialog[];
extern const std::size_t quorbel_js_dialog_size;

namespace quorbel {

namespace {

using nlohmann::json;

// The labels a set shows and how a pressed button turns into the reply.
struct ButtonSet {
    // The three fixed kinds are judged by the button's position, the two WithLabel kinds by its
    // text; confirms depends on this split.
    enum class Kind { Ok, OkCancel, YesNo, OkWithLabel, OkCancelWithLabels };
    Kind kind;
    std::vector<std::string> labels;

    static ButtonSet ok() { return {Kind::Ok, {"OK"}}; }
    static ButtonSet ok_cancel() { return {Kind::OkCancel, {"OK", "Cancel"}}; }
    static ButtonSet yes_no() { return {Kind::YesNo, {"Yes", "No"}}; }
    static ButtonSet ok_with_label(std::string label) { return {Kind::OkWithLabel, {std::move(label)}}; }
    static ButtonSet ok_cancel_with_labels(std::string ok, std::string cancel) {
        return {Kind::OkCancelWithLabels, {std::move(ok), std::move(cancel)}};
    }

    // Fixed sets answer ok/yes for their first button only; labelled sets answer with the pressed label,
    // which confirms when it equals the first label (so two equal labels both confirm).
    bool confirms(std::optional<std::size_t> pressed) const {
        // An empty answer, which is also what on_exit produces, counts as a refusal. So does an
        // index past the labels, which keeps the lookups below in range.
        if (!pressed || *pressed >= labels.size())
            return false;
        // With labels {"Yes", "Yes"}, pressing button 1 gives true here, while button 1 of the
        // fixed YesNo set gives false.
        if (kind == Kind::OkWithLabel || kind == Kind::OkCancelWithLabels)
            return labels[*pressed] == labels.front();
        return *pressed == 0;
    }
};

// Case is ignored for ASCII letters, so "WARNING" gives Warning. Unknown text falls back to Info
// and does not reject the call.
MessageKind kind_from_text(std::string_view given) {
    auto text = ascii_lowercase(given);
    if (text == "error")
        return MessageKind::Error;
    if (text == "warning")
        return MessageKind::Warning;
    return MessageKind::Info;
}

using MessageAnswer = std::optional<std::size_t>;
using ChooserAnswer = std::optional<std::vector<std::string>>;

// Each command reads its arguments, defers the call through wait_for_answer and hands the platform
// a completion. That completion turns the pressed button or the chosen paths into the JSON reply.
// Until it runs, m_pending holds a cancel function for the request, which on_exit calls if the
// dialog is still open. Bad arguments return an error before anything is deferred or shown.
class DialogPlugin final : public Plugin {
  public:
    std::string name() const override { return "dialog"; }

    std::optional<CatalogueEntry> catalogue_entry() const override {
        return make_catalogue_entry({"dialog", "ask confirm message open save", "*"});
    }

    std::vector<std::string> start_scripts() const override {
        // The page's own alert and confirm become native alerts. alert returns at once; confirm returns a
        // promise, since the answer arrives asynchronously.
        return {std::string(embedded_script(quorbel_js_dialog, quorbel_js_dialog_size))};
    }

    // The application's name becomes the title of alerts that bring none of their own.
    Result<> initialize(const PluginInit& init) override {
        m_product_name = init.config.app_name;
        return {};
    }

    void on_exit() override {
        // Dialogs still open when the event loop ended will never be answered: their calls are answered as
        // cancelled now.
        std::map<uint64_t, std::function<void()>> pending;
        {
            // The map is emptied under the lock but the cancel functions run after its release, so
            // no reply is sent with the mutex held. A completion that arrives later finds its id
            // gone, and its erase does nothing.
            std::lock_guard lock(m_pending_mutex);
            pending.swap(m_pending);
        }
        for (auto& [id, cancel] : pending)
            cancel();
    }

    const CommandTable& commands() const override { return m_commands; }

  private:
    // What every alert takes besides its buttons, read first and in this order: the first bad one is the one
    // the call is rejected for.
    struct AlertText {
        std::optional<std::string> title;
        std::string text;
        std::optional<std::string> kind;
    };

    static Result<AlertText> alert_text(Invocation& call) {
        auto title = TRY(call.optional_arg<std::string>("title"));
        auto text = TRY(call.arg<std::string>("message"));
        auto kind = TRY(call.optional_arg<std::string>("kind"));
        return AlertText{std::move(title), std::move(text), std::move(kind)};
    }

    // Replies with a boolean as ask and confirm do: true for the single button, false when the
    // alert ends without a pressed button.
    Result<Response> message(Invocation& call) {
        auto alert = TRY(alert_text(call));
        auto ok_label = TRY(call.optional_arg<std::string>("okButtonLabel"));
        auto buttons = ok_label ? ButtonSet::ok_with_label(std::move(*ok_label)) : ButtonSet::ok();
        return show_message(call, std::move(alert), std::move(buttons));
    }

    Result<Response> ask(Invocation& call) {
        auto alert = TRY(alert_text(call));
        auto yes_label = TRY(call.optional_arg<std::string>("yesButtonLabel"));
        auto no_label = TRY(call.optional_arg<std::string>("noButtonLabel"));
        // One custom label is enough to switch to the labelled set, and the other keeps its
        // default. With only yesButtonLabel "Delete" the labels are {"Delete", "No"}: button 0
        // gives true, button 1 gives false.
        auto buttons = (yes_label || no_label) ? ButtonSet::ok_cancel_with_labels(yes_label.value_or("Yes"),
                                                                                  no_label.value_or("No"))
                                               : ButtonSet::yes_no();
        return show_message(call, std::move(alert), std::move(buttons));
    }

    Result<Response> confirm(Invocation& call) {
        auto alert = TRY(alert_text(call));
        auto ok_label = TRY(call.optional_arg<std::string>("okButtonLabel"));
        auto cancel_label = TRY(call.optional_arg<std::string>("cancelButtonLabel"));
        // The fallback here is spelled "Ok" while the fixed set shows "OK": cancelButtonLabel
        // "Back" alone gives {"Ok", "Back"}.
        auto buttons =
            (ok_label || cancel_label)
                ? ButtonSet::ok_cancel_with_labels(ok_label.value_or("Ok"), cancel_label.value_or("Cancel"))
                : ButtonSet::ok_cancel();
        return show_message(call, std::move(alert), std::move(buttons));
    }

    Result<Response> show_message(Invocation& call, AlertText alert, ButtonSet buttons) {
        MessageDialog dialog;
        dialog.title = alert.title ? std::move(*alert.title) : m_product_name;
        dialog.message = std::move(alert.text);
        dialog.kind = alert.kind ? kind_from_text(std::move(*alert.kind)) : MessageKind::Info;
        // The labels are copied, not moved, because the completion below takes over the whole set
        // and needs them to judge the pressed button.
        dialog.buttons = buttons.labels;
        if (call.webview().window)
            dialog.parent_window = call.webview().window->label;
        auto reply =
            wait_for_answer<MessageAnswer>(call, [buttons = std::move(buttons)](MessageAnswer pressed) {
                return Response(json(buttons.confirms(pressed)));
            });
        call.bridge().platform().show_message(std::move(dialog), std::move(reply));
        // The user's choice travels through the deferred reply; this null only ends the handler
        // and says nothing about the dialog.
        return json(nullptr);
    }

    Result<Response> open(Invocation& call) {
        auto chooser = TRY(chooser_options(call, FileChooserMode::Open));
        // Read before the chooser is moved away, since the shape of the reply depends on it.
        bool multiple = chooser.multiple;
        choose(call, std::move(chooser), [multiple](const ChooserAnswer& paths) {
            if (!paths)
                return Response(json(nullptr));
            // With multiple set the reply is a list even for one path: ["/a"], where a single
            // choice gives "/a". Cancelling gives null in both cases.
            if (multiple)
                return Response(json(*paths));
            // An answer that is present but holds no path also gives null, which keeps front() off
            // an empty list.
            return Response(paths->empty() ? json(nullptr) : json(paths->front()));
        });
        return json(nullptr);
    }

    Result<Response> save(Invocation& call) {
        // Bad options return from here before choose runs, so no panel opens and no request is
        // left pending. Only the first path is reported; a cancelled or empty choice gives null.
        choose(call, TRY(chooser_options(call, FileChooserMode::Save)), [](const ChooserAnswer& paths) {
            return Response(!paths || paths->empty() ? json(nullptr) : json(paths->front()));
        });
        return json(nullptr);
    }

    // Shared by open and save, which differ only in the options they read and in how `answer`
    // turns the paths into a reply.
    void choose(Invocation& call, FileChooser chooser, std::function<Response(const ChooserAnswer&)> answer) {
        if (call.webview().window)
            chooser.parent_window = call.webview().window->label;
        auto reply = wait_for_answer<ChooserAnswer>(
            call, [answer = std::move(answer)](const ChooserAnswer& chosen) { return answer(chosen); });
        call.bridge().platform().show_file_chooser(std::move(chooser), std::move(reply));
    }

    // The panels take one optional `options` object: title, defaultPath, multiple, directory (open only) and
    // filters, a list of {name, extensions}.
    static Result<FileChooser> chooser_options(Invocation& call, FileChooserMode mode) {
        FileChooser chooser;
        chooser.mode = mode;
        auto options = TRY(call.optional_arg<json>("options"));
        if (!options)
            return chooser;
        // Every error is reported against the `options` argument, with the inner field named at
        // the end, as in "... at `title`".
        auto invalid = [&](const json& value, std::string_view field, std::string_view expected) {
            return failure(call.args_error("options", invalid_type(value, expected) + " at `" +
                                                          std::string(field) + "`"));
        };
        if (!options->is_object())
            return failure(call.args_error("options", invalid_type(*options, "a map")));
        // A missing field and an explicit null are treated alike, as not given. The pointer refers
        // into `options`, so it is valid only while that object lives.
        auto field = [&](std::string_view key) -> const json* {
            auto it = options->find(key);
            return it == options->end() || it->is_null() ? nullptr : &*it;
        };
        if (auto* title = field("title")) {
            if (!title->is_string())
                return invalid(*title, "title", "a string");
            chooser.title = title->get<std::string>();
        }
        if (auto* path = field("defaultPath")) {
            if (!path->is_string())
                return invalid(*path, "defaultPath", "a string");
            chooser.default_path = path->get<std::string>();
        }
        // In save mode these two fields are not looked at, so even a value of the wrong type there
        // does not reject the call.
        if (mode == FileChooserMode::Open) {
            if (auto* multiple = field("multiple")) {
                if (!multiple->is_boolean())
                    return invalid(*multiple, "multiple", "a boolean");
                chooser.multiple = multiple->get<bool>();
            }
            if (auto* directory = field("directory")) {
                if (!directory->is_boolean())
                    return invalid(*directory, "directory", "a boolean");
                chooser.directory = directory->get<bool>();
            }
        }
        if (auto* filters = field("filters")) {
            if (!filters->is_array())
                return invalid(*filters, "filters", "a sequence");
            // One malformed filter rejects the whole call; none is skipped.
            for (const auto& filter : *filters) {
                if (!filter.is_object())
                    return invalid(filter, "filters", "a map");
                auto name = filter.find("name");
                // Unlike the optional fields above, a null name is an error. For a missing one an
                // empty json() stands in, so the message describes null.
                if (name == filter.end() || !name->is_string())
                    return invalid(name == filter.end() ? json() : *name, "name", "a string");
                auto extensions = filter.find("extensions");
                if (extensions == filter.end() || !extensions->is_array())
                    return invalid(extensions == filter.end() ? json() : *extensions, "extensions",
                                   "a sequence");
                std::vector<std::string> list;
                for (const auto& extension : *extensions) {
                    if (!extension.is_string())
                        return invalid(extension, "extensions", "a string");
                    // Extensions are passed on as written, and an empty list is accepted.
                    list.push_back(extension.get<std::string>());
                }
                chooser.filters.emplace_back(name->get<std::string>(), std::move(list));
            }
        }
        return chooser;
    }

    // The dialog commands run on the main thread and answer when the dialog does, so a waiting dialog holds
    // no worker. Returns the completion to hand to the platform; a request still open when the loop ends is
    // answered as cancelled by on_exit, and the late answer of its dialog is dropped.
    template <typename Answer>
    std::function<void(Answer)> wait_for_answer(Invocation& call,
                                                std::function<Response(const Answer&)> reply_for) {
        // The cancel entry and the completion each hold a copy of this reply, so either can answer
        // the call after the handler has returned.
        auto reply = call.defer();
        uint64_t id;
        {
            std::lock_guard lock(m_pending_mutex);
            id = m_next_pending++;
            // Answer{} is an empty optional, so a cancelled request reads like a dismissed dialog:
            // false for alerts, null for panels. The entry copies reply_for because the completion
            // below moves it.
            m_pending.emplace(id, [reply, reply_for] { reply(reply_for(Answer{})); });
        }
        return [this, id, reply, reply_for = std::move(reply_for)](Answer answer) {
            {
                // The entry is removed before replying, so on_exit no longer finds a request that
                // is being answered. The lock ends with this block, ahead of the reply.
                std::lock_guard lock(m_pending_mutex);
                m_pending.erase(id);
            }
            reply(reply_for(answer));
        };
    }

    // The handlers capture `this`, so the table is tied to this one object and must not be copied
    // to another plugin.
    CommandTable m_commands = [this] {
        CommandTable table;
        table.add("message", Mode::Sync, [this](Invocation& call) { return message(call); });
        table.add("ask", Mode::Sync, [this](Invocation& call) { return ask(call); });
        table.add("confirm", Mode::Sync, [this](Invocation& call) { return confirm(call); });
        table.add("open", Mode::Sync, [this](Invocation& call) { return open(call); });
        table.add("save", Mode::Sync, [this](Invocation& call) { return save(call); });
        return table;
    }();

    // Used as the alert title only until initialize replaces it.
    std::string m_product_name = "QuorBel";
    // Guards both m_pending and m_next_pending.
    std::mutex m_pending_mutex;
    std::map<uint64_t, std::function<void()>> m_pending; // id -> cancels the request
    // Counts up under the lock and is never reset, so an id freed by one dialog is not given to a
    // later one.
    uint64_t m_next_pending = 0;
};

} // namespace

std::shared_ptr<Plugin> make_dialog_plugin() {
    return std::make_shared<DialogPlugin>();
}

} // namespace quorbel
