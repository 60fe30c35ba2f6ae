// The two primitives each platform's console file provides for the shared console code.
#pragma once

#include <cstddef>

namespace netcheck {

// Up to `size` bytes of standard input as UTF-8; 0 at the end of input and on any error.
std::size_t readInput(char* buffer, std::size_t size);

}  // namespace netcheck
