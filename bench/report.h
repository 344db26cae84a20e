// The figures of one benchmark run: each beside its reference, printed as
// a table and written as JSON.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Figure {
  std::string section;  // "connection rate", "throughput", ...
  std::string name;     // what was measured, with its conditions
  double value = 0;
  std::string unit;
  double reference = 0;  // the same quantity for the reference
  std::string reference_name;
  std::string note;  // anything that qualifies the figure
};

class Report {
 public:
  void add(Figure figure);
  void note(std::string text) { notes_.push_back(std::move(text)); }
  // A note that makes the run fail: connections went missing, say.
  void fault(std::string text) {
    notes_.push_back("FAULT: " + std::move(text));
    faulty_ = true;
  }
  bool faulty() const { return faulty_; }
  // Value over reference, or a negative number where there is no ratio.
  static double ratio(const Figure& figure);
  void print_table() const;
  bool write_json(const std::string& path, bool quick) const;

 private:
  std::vector<Figure> figures_;
  std::vector<std::string> notes_;
  bool faulty_ = false;
};

}  // namespace bench
