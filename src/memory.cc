// Exhausted memory: a diagnostic naming the failed request, then abort.
#include "memory.h"

#include <unistd.h>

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
  char line[96];
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size > 0);
  std::size_t length = 0;
  for (char c : std::string_view("memory allocation of ")) line[length++] = c;
  while (count > 0) line[length++] = digits[--count];
  for (char c : std::string_view(" bytes failed\n")) line[length++] = c;
  (void)!::write(2, line, length);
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
