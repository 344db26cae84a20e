// The two console streams, the fatal stop and the orderly exit.
//
// A message is a format with "{}" placeholders and the values that fill
// them in order. Each stream has a process-wide recursive lock held for one
// whole message, so lines from different threads never mix.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "io_error.h"

enum class Stream { Out, Err };

// Writes one message: standard output through its 1024-byte line buffer,
// standard error unbuffered, piece by piece. A failure is a fatal stop of
// the calling thread.
void write_message(Stream stream, std::string_view format, std::span<const std::string_view> values);

// Thrown by a fatal stop on a worker thread, so that the thread unwinds and
// releases what it holds in reverse order. Caught only where a worker starts.
struct FatalStop {};

// Writes the diagnostic naming the thread and the cause (and the error's
// details), then ends the process with status 101 on the main thread, or
// throws FatalStop on any other thread.
[[noreturn]] void fatal_stop(std::string_view cause);
[[noreturn]] void fatal_stop(std::string_view cause, const IoError& error);

// Hands over what standard output still holds, then ends the process.
[[noreturn]] void exit_orderly(int status);

// Hands over what the standard output buffer holds; used at exits.
Status flush_stdout();

// Points a stream at another descriptor than 1 or 2, for a test that reads
// what is written; the buffer and the locks stay the process's.
void point_console_at(Stream stream, int fd);

// Puts /dev/null on whichever of descriptors 0, 1 and 2 is closed. A closed
// console stream keeps dropping its lines, and no socket or file opened
// later can take the free number and receive console lines in their place.
void keep_standard_descriptors_open();

namespace console_detail {

inline std::string_view text_of(std::string_view text, std::string&) { return text; }
inline std::string_view text_of(const std::string& text, std::string&) { return text; }
inline std::string_view text_of(const char* text, std::string&) { return text; }
template <std::integral I>
std::string_view text_of(I value, std::string& storage) {
  storage = std::to_string(value);
  return storage;
}
template <class T>
  requires requires(const T& value) {
    { to_text(value) } -> std::convertible_to<std::string>;
  }
std::string_view text_of(const T& value, std::string& storage) {
  storage = to_text(value);
  return storage;
}

template <class... Args>
void print(Stream stream, std::string_view format, const Args&... args) {
  std::array<std::string, sizeof...(Args)> storage;
  std::size_t i = 0;
  // Braced initialisers are evaluated left to right.
  std::array<std::string_view, sizeof...(Args)> values{text_of(args, storage[i++])...};
  (void)i;
  (void)storage;
  write_message(stream, format, values);
}

}  // namespace console_detail

// An informational line ("-i- ...") on standard output.
template <class... Args>
void print_out(std::string_view format, const Args&... args) {
  console_detail::print(Stream::Out, format, args...);
}

// An error, refusal or usage line on standard error.
template <class... Args>
void print_err(std::string_view format, const Args&... args) {
  console_detail::print(Stream::Err, format, args...);
}
