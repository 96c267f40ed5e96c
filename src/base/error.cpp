/*
 * Writes floating-point values into message text and raises internal faults. Plain values go
 * through a layout that expands the exponent, while values wrapped in Given keep the form to_chars
 * finds shortest. Float and double stay separate all the way to to_chars, because a widened 0.1f
 * would need many more digits.
 */
#include "base/error.hpp"

#include <cmath>

namespace corvane {
namespace {

// Shortest round-trip digits, then laid out without an exponent.
template <class F>
void append_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  auto e = s.find('e');
  // stoi accepts the sign and leading zero that to_chars writes, as in +03 or -02.
  int exponent = std::stoi(std::string(s.substr(e + 1)));
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (negative) out += '-';
  // 1500 arrives as 1.5e+03: digits 15, point 4, so two zeros follow. 12.5 has point 2 and is
  // split after 12; 0.05 has point -1 and gets one zero before its 5.
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

template <class F>
void append_given(std::string& out, F v) {
  // Infinities need no case here, as to_chars itself writes inf and -inf.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void append_value(std::string& out, double v) { append_float(out, v); }
void append_value(std::string& out, float v) { append_float(out, v); }
void append_value(std::string& out, Given<double> v) { append_given(out, v.value); }
void append_value(std::string& out, Given<float> v) { append_given(out, v.value); }

void fault(std::string message) { throw InternalFault(std::move(message)); }

}  // namespace corvane
