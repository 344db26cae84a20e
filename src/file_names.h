// The fixed names of the files the server reads and writes in its working
// directory, in one place that every module may use without the others.
#pragma once

// The rule files: addresses refused on every port, and the only addresses
// admitted on allow-list ports.
inline constexpr const char* BLOCKFILE_NAME = ".nosorvanes";
inline constexpr const char* ALLOWFILE_NAME = ".yesorvanes";
// The connection log, one line per admitted connection.
inline constexpr const char* LOGFILE_NAME = ".sorvaneslog";
// The parts of every message file's name: "./sorvane.sorvane", then
// "PORT/sorvaneN.sorvane".
inline constexpr const char* FILENAME_PREFIX = "sorvane";
inline constexpr const char* FILENAME_SUFFIX = ".sorvane";
