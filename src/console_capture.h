// For unit tests: a console stream pointed at a pipe, so that what a test
// makes the program print does not reach the real console and can be read.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "console.h"
#include "fd.h"

// Points one console stream at a pipe for the life of the object.
class CapturedStream {
 public:
  explicit CapturedStream(Stream stream) : stream_(stream) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_.reset(ends[0]);
      write_.reset(ends[1]);
    }
    point_console_at(stream_, write_.get());
  }
  ~CapturedStream() { point_console_at(stream_, stream_ == Stream::Out ? 1 : 2); }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  // Everything written since the last call (a pipe holds far more than
  // the lines of one test step).
  std::string text() const {
    std::string text;
    char block[4096];
    for (ssize_t n; (n = ::read(read_.get(), block, sizeof block)) > 0;)
      text.append(block, static_cast<std::size_t>(n));
    return text;
  }

 private:
  Stream stream_;
  Fd read_;
  Fd write_;
};
