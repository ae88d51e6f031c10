// Resource tables: native objects that the page refers to by number between calls.
#pragma once

#include "base/Result.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorbel {

class Resource {
  public:
    virtual ~Resource() = default;
    // Called when the page closes the resource; dropping the table does not call it.
    virtual void close() {}
};

using ResourceId = uint32_t;

std::string invalid_resource_text(ResourceId);

class ResourceTable {
  public:
    ResourceId add(std::shared_ptr<Resource>);

    // The object under `rid` if it is a T; otherwise "The resource id <rid> is invalid.".
    template <typename T> Result<std::shared_ptr<T>> get(ResourceId rid) const {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(rid);
        if (it != m_entries.end()) {
            if (auto typed = std::dynamic_pointer_cast<T>(it->second))
                return typed;
        }
        return failure(invalid_resource_text(rid));
    }

    bool contains(ResourceId) const;
    // Removes the entry and returns it, without closing it.
    std::shared_ptr<Resource> take(ResourceId);
    // Removes the entry and closes it; false when absent.
    bool close(ResourceId);
    void clear();
    std::size_t size() const;

    // Tests replace the random source to force collisions.
    void set_id_source(std::function<ResourceId()> source) { m_id_source = std::move(source); }

  private:
    mutable std::mutex m_mutex;
    std::map<ResourceId, std::shared_ptr<Resource>> m_entries;
    std::function<ResourceId()> m_id_source;
};

} // namespace quorbel
