#include "bridge/Resources.h"

#include <sodium.h>

namespace quorbel {

std::string invalid_resource_text(ResourceId rid) {
    return "The resource id " + std::to_string(rid) + " is invalid.";
}

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(m_mutex);
    for (;;) {
        ResourceId rid = m_id_source ? m_id_source() : randombytes_random();
        // A drawn id that is taken is drawn again, so no existing entry is ever replaced.
        if (m_entries.emplace(rid, resource).second)
            return rid;
    }
}

bool ResourceTable::contains(ResourceId rid) const {
    std::lock_guard lock(m_mutex);
    return m_entries.contains(rid);
}

std::shared_ptr<Resource> ResourceTable::take(ResourceId rid) {
    std::lock_guard lock(m_mutex);
    auto node = m_entries.extract(rid);
    return node ? std::move(node.mapped()) : nullptr;
}

bool ResourceTable::close(ResourceId rid) {
    auto resource = take(rid);
    if (!resource)
        return false;
    // Closed outside the lock: a close may take time or touch other tables.
    resource->close();
    return true;
}

void ResourceTable::clear() {
    decltype(m_entries) dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_entries);
    }
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

} // namespace quorbel
