// Table and JSON output of the benchmark figures.
#include "report.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace bench {

namespace {

// Fits the precision to the size for the table: 1234.56 gives "1235", 3 gives "3", 2.5 gives
// "2.50" and 0.01234 gives "0.0123".
std::string number(double value) {
  // Tested first because every comparison with NaN is false, which would lead to the last format.
  if (std::isnan(value)) return "-";
  char text[32];
  double size = std::fabs(value);
  if (size >= 100 || value == std::floor(value)) {
    (void)std::snprintf(text, sizeof text, "%.0f", value);
  } else if (size >= 1) {
    (void)std::snprintf(text, sizeof text, "%.2f", value);
  } else {
    (void)std::snprintf(text, sizeof text, "%.3g", value);
  }
  return text;
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Holds the six characters of an escape and the terminating null.
      char escape[8];
      (void)std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_number(double value) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value)) return "null";
  std::ostringstream out;
  out << std::setprecision(10) << value;
  return out.str();
}

}  // namespace

void Report::add(Figure figure) { figures_.push_back(std::move(figure)); }

// -1 stands for no ratio. A reference of 0, the default of a Figure, counts as none and also
// avoids the division; 300 against 1500 gives 0.2.
double Report::ratio(const Figure& figure) {
  if (std::isnan(figure.value) || std::isnan(figure.reference) || figure.reference == 0) return -1;
  return figure.value / figure.reference;
}

void Report::print_table() const {
  std::printf("\n%-16s %-56s %12s %12s  %-24s %8s  %s\n", "section", "figure", "sorvanekit", "reference",
              "reference is", "ratio", "note");
  std::printf("%s\n", std::string(160, '-').c_str());
  for (const Figure& figure : figures_) {
    double r = ratio(figure);
    std::string ratio_text = r < 0 ? "-" : number(r);
    // The unit shares the name's column, as in "latency [us]"; an empty unit adds no brackets.
    std::string name = figure.name + (figure.unit.empty() ? "" : " [" + figure.unit + "]");
    std::printf("%-16s %-56s %12s %12s  %-24s %8s  %s\n", figure.section.c_str(), name.c_str(),
                number(figure.value).c_str(), number(figure.reference).c_str(), figure.reference_name.c_str(),
                ratio_text.c_str(), figure.note.c_str());
  }
  for (const std::string& text : notes_) std::printf("* %s\n", text.c_str());
  (void)std::fflush(stdout);
}

bool Report::write_json(const std::string& path, bool quick) const {
  // If the path cannot be opened, the stream is in a failed state: the writes below do nothing and
  // the result is false.
  std::ofstream out(path);
  out << "{\n  \"quick\": " << (quick ? "true" : "false") << ",\n  \"figures\": [\n";
  // The comma follows every figure but the last, since JSON allows no trailing one.
  for (std::size_t i = 0; i < figures_.size(); ++i) {
    const Figure& figure = figures_[i];
    double r = ratio(figure);
    out << "    {\"section\": " << json_text(figure.section) << ", \"figure\": " << json_text(figure.name)
        << ", \"value\": " << json_number(figure.value) << ", \"unit\": " << json_text(figure.unit)
        << ", \"reference\": " << json_number(figure.reference)
        << ", \"reference_is\": " << json_text(figure.reference_name)
        << ", \"ratio\": " << (r < 0 ? "null" : json_number(r)) << ", \"note\": " << json_text(figure.note)
        << "}" << (i + 1 < figures_.size() ? "," : "") << "\n";
  }
  out << "  ],\n  \"notes\": [";
  // Here the comma goes before each note but the first, so an empty list gives "[]".
  for (std::size_t i = 0; i < notes_.size(); ++i) out << (i ? ", " : "") << json_text(notes_[i]);
  out << "]\n}\n";
  return static_cast<bool>(out);
}

}  // namespace bench
