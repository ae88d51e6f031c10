// Progress windows: a heading, a bar, a line of text and a Cancel button, above the window they belong to.
#include "shell/gtk/GtkBackend.h"

#include <algorithm>
#include <utility>

namespace quorbel::gtk {

// Builds the window, files its ProgressView in m_progress and returns the id that
// update_progress_impl and close_progress_impl look it up by. The entry lives exactly as long as
// the GTK window: the "destroy" handler connected here is what erases it.
uint64_t GtkBackend::open_progress_impl(ProgressWindow shown, std::function<void()> cancelled) {
    auto view = std::make_unique<ProgressView>();
    view->backend = this;
    view->id = m_next_progress_id++;
    view->cancelled = std::move(cancelled);

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    view->window = GTK_WIDGET(window);
    gtk_window_set_title(window, shown.title.c_str());
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_resizable(window, FALSE);
    // Only the Cancel button ends it: closing the window would leave the user guessing what happened.
    gtk_window_set_deletable(window, FALSE);
    // Without a parent label, or when no window has that label, the progress window stands alone
    // in the centre of the screen.
    if (GtkWindow* parent = shown.parent_window ? toplevel_by_label(*shown.parent_window) : nullptr) {
        gtk_window_set_transient_for(window, parent);
        gtk_window_set_destroy_with_parent(window, TRUE);
        gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (m_icon)
        gtk_window_set_icon(window, m_icon.get());

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    GtkWidget* heading = gtk_label_new(nullptr);
    // The heading is escaped because it lands inside markup: a plain "&" or "<" in it would make
    // the markup invalid.
    GCharPtr markup(g_markup_printf_escaped("<b>%s</b>", shown.heading.c_str()));
    gtk_label_set_markup(GTK_LABEL(heading), markup.get());
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    GtkWidget* bar = gtk_progress_bar_new();
    gtk_widget_set_size_request(bar, 360, -1);
    // The bar has no label of its own, so screen readers get the heading as its name.
    atk_object_set_name(gtk_widget_get_accessible(bar), shown.heading.c_str());
    view->bar = GTK_PROGRESS_BAR(bar);
    GtkWidget* text = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    view->text = GTK_LABEL(text);
    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    view->cancel = gtk_button_new_with_label(shown.cancel_label.c_str());
    gtk_container_add(GTK_CONTAINER(buttons), view->cancel);
    gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 6);
    gtk_container_add(GTK_CONTAINER(window), box);

    // The handlers take the bare pointer. It stays valid when the unique_ptr moves into
    // m_progress, since the object itself does not move.
    auto* raw = view.get();
    g_signal_connect(view->cancel, "clicked", as_callback(+[](GtkButton* button, gpointer data) {
                         auto* view = static_cast<ProgressView*>(data);
                         // The button goes insensitive before the callback runs, so a cancel can
                         // be clicked only once. The window is not closed here; it shows the new
                         // text until close_progress_impl or the end of its parent takes it away.
                         gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
                         gtk_label_set_text(view->text, "Cancelling…");
                         view->run_cancelled();
                     }),
                     raw);
    // Returning TRUE stops GTK's default answer to a close request, which is to destroy the
    // window. The missing close button alone does not stop a request made by keyboard or window
    // manager.
    g_signal_connect(window, "delete-event",
                     as_callback(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr);
    // Destroyed with its parent (the user closed the main window): the task has nobody left to watch it.
    g_signal_connect(window, "destroy", as_callback(+[](GtkWidget*, gpointer data) {
                         auto* view = static_cast<ProgressView*>(data);
                         // The timer holds a pointer to the bar, so it has to stop before the bar
                         // is gone.
                         if (view->pulse)
                             g_source_remove(view->pulse);
                         view->pulse = 0;
                         view->run_cancelled();
                         // Erasing frees the view this handler works on, so it comes last.
                         view->backend->m_progress.erase(view->id);
                     }),
                     raw);
    m_progress.emplace(raw->id, std::move(view));
    gtk_widget_show_all(GTK_WIDGET(window));
    return raw->id;
}

void GtkBackend::update_progress_impl(uint64_t id, ProgressState state) {
    auto found = m_progress.find(id);
    // An unknown id is normal: the window may have gone with its parent while the task still
    // reports.
    if (found == m_progress.end())
        return;
    ProgressView& view = *found->second;
    gtk_label_set_text(view.text, state.text.c_str());
    // This goes one way: a later state that is cancellable again does not re-enable the button.
    if (!state.cancellable)
        gtk_widget_set_sensitive(view.cancel, FALSE);
    // A known fraction ends the pulsing and is held within 0 to 1, so 1.2 shows a full bar.
    // Without one, the bar pulses at once and then every 100 ms; a nonzero view.pulse keeps later
    // updates from starting a second timer.
    if (state.fraction) {
        if (view.pulse)
            g_source_remove(view.pulse);
        view.pulse = 0;
        gtk_progress_bar_set_fraction(view.bar, std::clamp(*state.fraction, 0.0, 1.0));
    } else if (!view.pulse) {
        gtk_progress_bar_pulse(view.bar);
        view.pulse = g_timeout_add(
            100,
            +[](gpointer bar) -> gboolean {
                gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
                return G_SOURCE_CONTINUE;
            },
            view.bar);
    }
}

void GtkBackend::close_progress_impl(uint64_t id) {
    auto found = m_progress.find(id);
    if (found == m_progress.end())
        return;
    // The owner closes it: that is no cancel.
    found->second->cancelled = nullptr;
    // This runs the "destroy" handler before it returns, and that erases the entry, so `found`
    // must not be used afterwards.
    gtk_widget_destroy(found->second->window);
}

} // namespace quorbel::gtk
