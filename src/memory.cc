// Exhausted memory: a diagnostic naming the failed request, then abort.
#include "memory.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <new>
#include <string>

namespace {

[[noreturn]] void new_handler() {
  static constexpr char LINE[] = "memory allocation failed\n";
  (void)!::write(2, LINE, sizeof LINE - 1);
  std::abort();
}

}  // namespace

void install_out_of_memory_handler() { std::set_new_handler(new_handler); }

// The sanitizers bring their own allocators; elsewhere the replaced
// operator new names the size of the request it could not satisfy.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// Builds the line without allocating: there is no memory left.
[[noreturn]] void report_and_abort(std::size_t size) {
  constexpr std::string_view BEFORE = "memory allocation of ", AFTER = " bytes failed\n";
  char line[96];
  char* end = std::copy(BEFORE.begin(), BEFORE.end(), line);
  end = std::to_chars(end, line + sizeof line - AFTER.size(), size).ptr;
  end = std::copy(AFTER.begin(), AFTER.end(), end);
  (void)!::write(2, line, static_cast<std::size_t>(end - line));
  std::abort();
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) report_and_abort(size);
  return p;
}

void* operator new[](std::size_t size) { return ::operator new(size); }

// The matching releases, so that every block goes back to the allocator
// that gave it out.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
