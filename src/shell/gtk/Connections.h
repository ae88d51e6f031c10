// Signal handlers and main-loop sources held by their owner: disconnected or removed when the owner goes, so
// no callback ever runs with a pointer to something gone.
#pragma once

#include "shell/gtk/GObjectPtr.h"

#include <glib-object.h>
#include <utility>

namespace quorbel::gtk {

// G_CALLBACK is a macro, which a lambda with commas in its body cannot pass through.
template <typename Function> GCallback as_callback(Function* function) {
    return reinterpret_cast<GCallback>(function);
}

// One handler connected with g_signal_connect(). It keeps a reference to the instance until it disconnects.
class SignalConnection {
  public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, const char* signal, GCallback callback, gpointer data)
        : m_instance(GObjectPtr<GObject>::ref(G_OBJECT(instance))),
          m_id(g_signal_connect(instance, signal, callback, data)) {}
    SignalConnection(SignalConnection&& other) noexcept
        : m_instance(std::move(other.m_instance)), m_id(std::exchange(other.m_id, 0)) {}
    SignalConnection& operator=(SignalConnection other) noexcept {
        std::swap(m_instance, other.m_instance);
        std::swap(m_id, other.m_id);
        return *this;
    }
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (m_id && g_signal_handler_is_connected(m_instance.get(), m_id))
            g_signal_handler_disconnect(m_instance.get(), m_id);
        m_id = 0;
        m_instance = {};
    }

  private:
    GObjectPtr<GObject> m_instance;
    gulong m_id = 0;
};

// A source added with g_idle_add() or g_timeout_add(), removed when its holder goes unless it has run.
class PendingSource {
  public:
    PendingSource() = default;
    PendingSource(const PendingSource&) = delete;
    PendingSource& operator=(const PendingSource&) = delete;
    ~PendingSource() { cancel(); }

    explicit operator bool() const { return m_id != 0; }

    void set(guint id) {
        cancel();
        m_id = id;
    }
    void cancel() {
        if (m_id)
            g_source_remove(std::exchange(m_id, 0));
    }
    // Called from the source's own callback, which returns G_SOURCE_REMOVE: GLib removes it.
    void ran() { m_id = 0; }

  private:
    guint m_id = 0;
};

} // namespace quorbel::gtk
