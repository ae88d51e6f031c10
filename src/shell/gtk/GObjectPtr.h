// An owning GObject pointer: copies take a reference, destruction drops one.
#pragma once

#include <glib-object.h>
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

} // namespace quorbel::gtk
