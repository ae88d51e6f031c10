// The archive buffer: anonymous pages that grow by remapping.
#include "updater/transport/Buffer.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace quorbel::updater {

namespace {

std::size_t page_rounded(std::size_t size) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

} // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        this->~ByteBuffer();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

ByteBuffer::~ByteBuffer() {
    if (m_data)
        munmap(m_data, m_capacity);
}

bool ByteBuffer::reserve(std::size_t capacity) {
    if (capacity <= m_capacity)
        return true;
    capacity = page_rounded(capacity);
    void* grown = MAP_FAILED;
    if (!m_data) {
        grown = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
#ifdef __linux__
        grown = mremap(m_data, m_capacity, capacity, MREMAP_MAYMOVE);
#else
        grown = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown != MAP_FAILED) {
            std::memcpy(grown, m_data, m_size);
            munmap(m_data, m_capacity);
        }
#endif
    }
    if (grown == MAP_FAILED)
        return false;
#ifdef MADV_HUGEPAGE
    // An archive of some dozen MB fills its buffer with a few hundred faults of 2 MiB pages instead of
    // thousands of 4 KiB ones. Only a hint.
    (void)madvise(grown, capacity, MADV_HUGEPAGE);
#endif
    m_data = static_cast<uint8_t*>(grown);
    m_capacity = capacity;
    return true;
}

bool ByteBuffer::append(const void* data, std::size_t size) {
    // An empty buffer has no storage yet, and memcpy takes no null pointer even for no bytes.
    if (size == 0)
        return true;
    if (!fits(size) && !reserve(std::max(m_size + size, m_capacity ? m_capacity * 2 : std::size_t(1) << 20)))
        return false;
    std::memcpy(m_data + m_size, data, size);
    m_size += size;
    return true;
}

} // namespace quorbel::updater
