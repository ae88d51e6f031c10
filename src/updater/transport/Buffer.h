// A contiguous byte buffer for whole archives: it grows without copying (the pages are remapped) and frees
// its memory back to the system at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorbel::updater {

class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&&) noexcept;
    ByteBuffer& operator=(ByteBuffer&&) noexcept;
    ~ByteBuffer();

    // False when the memory cannot be had; the buffer is then unchanged. May move the bytes.
    bool reserve(std::size_t capacity);
    // False when the memory cannot be had. Grows geometrically, so it may move the bytes.
    bool append(const void* data, std::size_t size);
    // Whether `size` more bytes fit without moving.
    bool fits(std::size_t size) const { return m_capacity - m_size >= size; }

    const uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::span<const uint8_t> view() const { return {m_data, m_size}; }

  private:
    uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace quorbel::updater
