// Preloaded into a server under test: makes chosen calls of pthread_create
// fail with EAGAIN, as when the system refuses a new thread. The variable
// SORVANE_TEST_FAIL_THREADS lists the 1-based numbers of the calls that
// fail, separated by commas.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<unsigned long> calls{0};

bool chosen(unsigned long call) {
  const char* list = std::getenv("SORVANE_TEST_FAIL_THREADS");
  while (list && *list) {
    char* end = nullptr;
    unsigned long number = std::strtoul(list, &end, 10);
    if (end == list) return false;
    if (number == call) return true;
    list = *end == ',' ? end + 1 : end;
  }
  return false;
}

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library names them with reserved names
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (chosen(++calls)) return EAGAIN;
  return real(thread, attributes, start, argument);
}
