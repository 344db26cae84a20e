// For the tests: which call of a road of calls fails, and with what. One
// plan is shared by the fakes of the disk and of the network, so that a test
// can fail the N-th call of a whole admission whichever side makes it, and
// tell afterwards which calls were made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io_error.h"

class FaultPlan {
 public:
  FaultPlan() = default;
  FaultPlan(const FaultPlan&) = delete;
  FaultPlan& operator=(const FaultPlan&) = delete;

  // The `n`-th call from now (1 for the next) fails with `error`, changing
  // nothing, and so do the `times - 1` calls after it.
  void fail_call(std::uint64_t n, int error, int times = 1) {
    fail_from_ = calls_ + n;
    fail_until_ = fail_from_ + static_cast<std::uint64_t>(times);
    error_ = error;
  }
  void stop_failing() { fail_from_ = fail_until_ = 0; }
  // Whether a call chosen to fail has been made so far.
  bool failed() const { return fail_from_ != 0 && calls_ >= fail_from_; }

  // Counts and records one call, `what` naming it ("disk.status", say); the
  // error it is to fail with, if any.
  std::optional<IoError> enter(std::string_view what) {
    ++calls_;
    made_.emplace_back(what);
    if (calls_ >= fail_from_ && calls_ < fail_until_) return IoError::os(error_);
    return std::nullopt;
  }

  std::uint64_t calls() const { return calls_; }
  // The calls made, in order, by their names.
  const std::vector<std::string>& made() const { return made_; }
  void forget_made() { made_.clear(); }

 private:
  std::uint64_t calls_ = 0;
  std::uint64_t fail_from_ = 0;
  std::uint64_t fail_until_ = 0;
  int error_ = 0;
  std::vector<std::string> made_;
};
