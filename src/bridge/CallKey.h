// The key that authenticates the page's calls for one launch: 16 random bytes in Z85.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorbel {

std::string make_call_key();
std::string z85_encode(const uint8_t* data, std::size_t size);

} // namespace quorbel
