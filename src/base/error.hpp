#pragma once
// Kernel failures: a `KernelError` is an operand the caller must fix; a fault is a broken invariant
// inside a kernel. Both end one call with an error and leave the process working.

#include <charconv>
#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvane {

struct KernelError {
  std::string message;
};

// nullopt is success.
using Status = std::optional<KernelError>;

// A value or the operand error that stopped it.
template <class T>
using ErrorOr = std::variant<T, KernelError>;

// Moves the value out of an `ErrorOr`, or returns the error from the calling function.
#define CORVANE_TRY_ASSIGN(name, expr)                               \
  auto name##_result = (expr);                                       \
  if (auto* e = std::get_if<KernelError>(&name##_result)) return *e; \
  auto name = std::get<0>(std::move(name##_result))

#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)
// The same for a value taken apart by a structured binding:
// CORVANE_TRY_BIND((x, dims), read_operands(ops)) declares x and dims.
#define CORVANE_TRY_BIND(names, expr)                                                       \
  auto CORVANE_CONCAT(corvane_bind_, __LINE__) = (expr);                                   \
  if (auto* e = std::get_if<KernelError>(&CORVANE_CONCAT(corvane_bind_, __LINE__))) return *e; \
  auto [CORVANE_UNPAREN names] = std::get<0>(std::move(CORVANE_CONCAT(corvane_bind_, __LINE__)))
#define CORVANE_UNPAREN(...) __VA_ARGS__

// Numbers are written as the messages quote them: integers in decimal; floats as the shortest text
// that reads back to the same value, without an exponent ("0.1", "1", "-0", "NaN", "inf").
void append_value(std::string& out, double v);
void append_value(std::string& out, float v);
inline void append_value(std::string& out, std::string_view v) { out += v; }
inline void append_value(std::string& out, const char* v) { out += v; }
inline void append_value(std::string& out, const std::string& v) { out += v; }
inline void append_value(std::string& out, char v) { out += v; }
template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void append_value(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
inline void append_value(std::string& out, bool v) { out += v ? "true" : "false"; }

// A value an operand held, quoted as the caller gave it: the shortest text that reads back to the
// same value of its own type (an f32 value as an f32, so 0.1f reads "0.1", not its f64 widening, and
// 123456792 stays "123456792", not the 8-digit "123456790"), with an exponent where that is shorter
// ("1.5", "-1", "1e+300"); NaN as "NaN", infinities as "inf" and "-inf". Integers are written in decimal.
template <class T>
struct Given {
  T value;
};
template <class T>
Given(T) -> Given<T>;
void append_value(std::string& out, Given<double> v);
void append_value(std::string& out, Given<float> v);
template <std::integral I>
void append_value(std::string& out, Given<I> v) {
  append_value(out, v.value);
}

// Fills each "{}" of the template with the next argument, in order.
template <class... Args>
std::string format_message(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(Args));
  auto put = [&](const auto& arg) {
    auto at = tmpl.find("{}");
    if (at == std::string_view::npos) return;
    out.append(tmpl.substr(0, at));
    append_value(out, arg);
    tmpl.remove_prefix(at + 2);
  };
  (put(args), ...);
  out.append(tmpl);
  return out;
}

template <class... Args>
KernelError kernel_error(std::string_view tmpl, const Args&... args) {
  return KernelError{format_message(tmpl, args...)};
}

// A broken invariant of a kernel: caught by the handler and reported with the target's name.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Ends the kernel's work with an InternalFault carrying `message`. Nothing is written to standard
// error: the handler returns the message as the call's error, and the message names no source file.
[[noreturn]] void fault(std::string message);

// Invariant check for internal consistency; never for operand validation.
inline void require(bool ok, std::string_view what) {
  if (!ok) [[unlikely]] fault(std::string(what));
}

}  // namespace corvane
