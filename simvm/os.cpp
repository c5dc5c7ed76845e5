/*
 * Wraps the services that differ between Windows and POSIX systems: `_WIN32` picks one of two sets
 * of functions with the same signatures. A block from alloc_low goes back through free_low with
 * its original size, and a handle from open_library serves find_symbol until close_library gives
 * it up.
 */
#include "simvm/os.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#else
#include <dlfcn.h>
#include <sys/mman.h>
#endif

#include <cstdint>

namespace simvm::os {

#ifdef _WIN32

// A 32-bit process has no address at or above 2^32.
void* alloc_low(std::size_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void free_low(void* p, std::size_t) {
    // MEM_RELEASE frees the whole reservation and demands a size of 0, hence the unused size
    // parameter.
    if (p) VirtualFree(p, 0, MEM_RELEASE);
}

void* open_library(const std::string& path, std::string& error) {
    HMODULE h = LoadLibraryA(path.c_str());
    if (!h) error = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(h);
}

void* find_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}

void binary_stdio() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

#else

void* alloc_low(std::size_t bytes) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // MAP_32BIT is not available everywhere, so the address is checked too. The sum is taken in 64
    // bits so that it cannot wrap: 4096 bytes at 0xFFFFF000 end at 0x100000000 and are refused.
    if (static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)) + bytes > 0xFFFFFFFFull) {
        munmap(p, bytes);
        return nullptr;
    }
    return p;
}

void free_low(void* p, std::size_t bytes) {
    if (p) munmap(p, bytes);
}

void* open_library(const std::string& path, std::string& error) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* e = dlerror();
        error = e ? e : "dlopen failed";
    }
    return h;
}

void* find_symbol(void* library, const char* name) { return dlsym(library, name); }

void close_library(void* library) {
    if (library) dlclose(library);
}

void binary_stdio() {}

#endif

}  // namespace simvm::os
