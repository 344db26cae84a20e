// The version of this build, the one given to project() in CMakeLists.txt.
#pragma once

// "sorvanekit VERSION", in the binary's read-only data, where strings(1)
// finds it.
extern const char VERSION_TEXT[];

// The same text, copied into writable memory before main() runs: a core
// file holds what the process has written, not the binary's read-only data,
// so this copy is what names the version in a core file.
extern char version_in_memory[];
