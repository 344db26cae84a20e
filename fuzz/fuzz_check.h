// What the fuzz targets share: stopping on a broken property with the input
// shown, so that the failure is readable without a debugger.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

inline void print_escaped(std::string_view bytes) {
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '"') {
      (void)std::fputc(byte, stderr);
    } else {
      (void)std::fprintf(stderr, "\\x%02x", byte);
    }
  }
}

// Stops the run (a crash to the fuzzer, a failure to the replay) when a
// property does not hold.
inline void check(bool holds, const char* property, std::string_view input) {
  if (holds) return;
  (void)std::fputs("property broken: ", stderr);
  (void)std::fputs(property, stderr);
  (void)std::fputs("\n  input: \"", stderr);
  print_escaped(input);
  (void)std::fputs("\"\n", stderr);
  std::abort();
}
