#include "broken_heap.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace orvane::test {
namespace {

std::atomic<bool> g_broken{false};

[[noreturn]] void block_forever() {
  for (;;) {
#ifdef _WIN32
    Sleep(INFINITE);
#else
    pause();
#endif
  }
}

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, std::size_t) {
  if (g_broken.load()) block_forever();
}
void on_free(const volatile void*) {}
#endif

}  // namespace

void break_the_heap() {
#if defined(__SANITIZE_ADDRESS__)
  using Install = int (*)(void (*)(const volatile void*, std::size_t), void (*)(const volatile void*));
  // Looked up by name: the sanitizer's hook API, present only in sanitized builds.
  if (auto install = reinterpret_cast<Install>(dlsym(RTLD_DEFAULT, "__sanitizer_install_malloc_and_free_hooks")))
    install(on_malloc, on_free);
#endif
  g_broken.store(true);
}

#if !defined(__SANITIZE_ADDRESS__)
namespace {
void* checked_alloc(std::size_t size) {
  if (g_broken.load()) block_forever();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace
#endif

}  // namespace orvane::test

#if !defined(__SANITIZE_ADDRESS__)
// The replaceable global allocation functions (the aligned forms are left to the library).
void* operator new(std::size_t size) { return orvane::test::checked_alloc(size); }
void* operator new[](std::size_t size) { return orvane::test::checked_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return orvane::test::checked_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return orvane::test::checked_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
