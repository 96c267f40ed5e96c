#pragma once
// Text as a quoted literal for messages that quote a caller's string.
//
// At most the first kMaxQuotedBytes bytes of the text are quoted (cut before a UTF-8 sequence that
// would cross the bound), followed by ... after the closing quote when the text is longer: a
// message stays small whatever the caller passed.
//
// Quotes, backslashes and control characters are escaped the way Rust's
// `{:?}` writes a str: \" \\ \0 \t \r \n, every other C0 or C1 control and
// DEL as \u{hex}. Other characters pass through unchanged. A byte that does
// not start a valid UTF-8 sequence (callers hand in validated text, so this is
// defensive) is written as \x{hex}.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace corvane::text {

namespace detail {

inline void append_hex_escape(std::string& out, const char* lead, std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[8];
  int count = 0;
  do {
    digits[count++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += lead;
  while (count > 0) out += digits[--count];
  out += '}';
}

}  // namespace detail

inline constexpr std::size_t kMaxQuotedBytes = 200;

// The text between `delimiter`s, escaped as above (the delimiter itself too), cut to
// kMaxQuotedBytes and followed by ... when it was cut.
inline std::string delimited_literal(std::string_view whole, char delimiter) {
  std::string_view text = whole;
  if (text.size() > kMaxQuotedBytes) {
    std::size_t cut = kMaxQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string out;
  out.reserve(text.size() + 5);
  out += delimiter;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      detail::append_hex_escape(out, "\\x{", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == static_cast<unsigned char>(delimiter)) {
      out += '\\';
      out += delimiter;
    } else {
      switch (cp) {
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
          if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            detail::append_hex_escape(out, "\\u{", cp);
          } else {
            out.append(text.substr(i, len));
          }
      }
    }
    i += len;
  }
  out += delimiter;
  if (text.size() < whole.size()) out += "...";
  return out;
}

inline std::string quoted_literal(std::string_view whole) { return delimited_literal(whole, '"'); }

}  // namespace corvane::text
