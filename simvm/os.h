// The few operating-system services simvm and simvm-run need: memory below
// 2^32 (so JNIEnv addresses fit the 32-bit identifier form) and loading a
// shared library. Everything else in simvm is standard C++.
#ifndef ORVIK_SIMVM_OS_H
#define ORVIK_SIMVM_OS_H

#include <cstddef>
#include <string>

namespace simvm::os {

// Zero-filled read/write memory whose every address is below 2^32; null on failure.
void* alloc_low(std::size_t bytes);
void free_low(void* p, std::size_t bytes);

// Opens a shared library; null with `error` set on failure.
void* open_library(const std::string& path, std::string& error);
// Finds an exported function; null when absent.
void* find_symbol(void* library, const char* name);
void close_library(void* library);

// Standard output and error pass bytes unchanged (Windows' C runtime would
// otherwise write CR LF for each line feed); no-op elsewhere.
void binary_stdio();

}  // namespace simvm::os

#endif
