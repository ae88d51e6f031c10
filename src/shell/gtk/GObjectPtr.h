// Owning pointers for what GLib hands out: GObjects (copies take a reference, destruction drops one) and the
// plain GLib types that each have a function of their own to free them.
#pragma once

#include <glib-object.h>
#include <memory>
#include <utility>

namespace quorbel::gtk {

template <typename T> class GObjectPtr {
  public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns.
    static GObjectPtr adopt(T* object) {
        GObjectPtr pointer;
        pointer.m_object = object;
        return pointer;
    }
    // Takes a new reference.
    static GObjectPtr ref(T* object) {
        if (object)
            g_object_ref(object);
        return adopt(object);
    }
    // Takes over a floating reference (a widget not yet in a container), or a new one when it is not
    // floating.
    static GObjectPtr ref_sink(T* object) {
        if (object)
            g_object_ref_sink(object);
        return adopt(object);
    }

    GObjectPtr(const GObjectPtr& other) : m_object(other.m_object) {
        if (m_object)
            g_object_ref(m_object);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~GObjectPtr() {
        if (m_object)
            g_object_unref(m_object);
    }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

  private:
    T* m_object = nullptr;
};

template <auto Free> struct GLibFree {
    template <typename T> void operator()(T* value) const { Free(value); }
};

// A value of a plain GLib type, freed with `Free` (g_free, g_error_free, g_bytes_unref, ...).
template <typename T, auto Free> using GLibPtr = std::unique_ptr<T, GLibFree<Free>>;

using GCharPtr = GLibPtr<gchar, g_free>;
using GErrorPtr = GLibPtr<GError, g_error_free>;

} // namespace quorbel::gtk
