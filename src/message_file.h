// The message file of one admitted connection, as the naming hands it to
// the recorder: the final name, and the file created under it, open for
// writing, or why it could not be created, which the recorder reports.
#pragma once

#include <string>

#include "fd.h"
#include "io_error.h"

struct MessageFile {
  std::string name;
  Result<Fd> file;
};
