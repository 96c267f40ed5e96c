#pragma once
// The value level of the manifest reader: typed fields, lists and records of
// three fields, each read straight from the cursor without a generic tree.
//
// A record is either a JSON object keyed by field names (any order; unknown,
// repeated and missing required keys rejected) or a JSON array of the field
// values in declaration order (a missing optional field takes its default, a
// missing required one is an invalid length, a surplus element is trailing
// characters). Nesting is fixed by the record types, so nothing recurses
// deeper than the manifest's own four levels whatever the input holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "manifest/json_cursor.hpp"
#include "text/quoted.hpp"

namespace corvane::manifest {

struct RecordShape {
  std::string_view name;                   // "Manifest", "StructureEntry", ...
  std::array<std::string_view, 3> fields;  // declaration order
  std::array<bool, 3> required;            // false: absent means default
};

namespace detail {

inline ReadError unplaced(std::string text) { return ReadError{std::move(text), std::nullopt}; }

// After an element of a list: is there another one? Takes the separating comma.
inline ReadStatus next_element(JsonCursor& cursor, bool& first, bool& more) {
  const auto peek = cursor.skip_whitespace();
  if (!peek) return cursor.peek_error("EOF while parsing a list");
  if (*peek == ']') {
    more = false;
    return std::nullopt;
  }
  if (first) {
    first = false;
    more = true;
    return std::nullopt;
  }
  if (*peek != ',') return cursor.peek_error("expected `,` or `]`");
  cursor.eat();
  const auto after = cursor.skip_whitespace();
  if (!after) return cursor.peek_error("EOF while parsing a value");
  if (*after == ']') return cursor.peek_error("trailing comma");
  more = true;
  return std::nullopt;
}

// The closing bracket of a list whose elements have all been read.
inline ReadStatus end_list(JsonCursor& cursor) {
  const auto peek = cursor.skip_whitespace();
  if (!peek) return cursor.peek_error("EOF while parsing a list");
  if (*peek == ']') {
    cursor.eat();
    return std::nullopt;
  }
  if (*peek == ',') {
    cursor.eat();
    const auto after = cursor.skip_whitespace();
    if (after && *after == ']') return cursor.peek_error("trailing comma");
  }
  return cursor.peek_error("trailing characters");
}

inline ReadStatus end_object(JsonCursor& cursor) {
  const auto peek = cursor.skip_whitespace();
  if (!peek) return cursor.peek_error("EOF while parsing an object");
  if (*peek == '}') {
    cursor.eat();
    return std::nullopt;
  }
  if (*peek == ',') return cursor.peek_error("trailing comma");
  return cursor.peek_error("trailing characters");
}

// The first failure wins; the closing bracket is read either way, so an error
// raised inside the value is placed after it.
inline ReadStatus settle(JsonCursor& cursor, ReadStatus body, ReadStatus end) {
  if (!body) body = std::move(end);
  if (body) return cursor.placed(std::move(*body));
  return std::nullopt;
}

inline std::string one_of(const RecordShape& shape) {
  return format_message("one of `{}`, `{}`, `{}`", shape.fields[0], shape.fields[1], shape.fields[2]);
}

template <class ReadField>
ReadStatus read_record_elements(JsonCursor& cursor, const RecordShape& shape, ReadField& read_field) {
  bool first = true;
  for (std::size_t f = 0; f < shape.fields.size(); ++f) {
    bool more = false;
    if (auto err = next_element(cursor, first, more)) return err;
    if (more) {
      if (auto err = read_field(f, cursor)) return err;
    } else if (shape.required[f]) {
      return unplaced(format_message("invalid length {}, expected struct {} with 3 elements", f, shape.name));
    }
  }
  return std::nullopt;
}

template <class ReadField>
ReadStatus read_record_members(JsonCursor& cursor, const RecordShape& shape, ReadField& read_field) {
  std::array<bool, 3> seen{};
  bool first = true;
  std::string key;
  for (;;) {
    auto peek = cursor.skip_whitespace();
    if (!peek) return cursor.peek_error("EOF while parsing an object");
    if (*peek == '}') break;
    if (*peek == ',' && !first) {
      cursor.eat();
      peek = cursor.skip_whitespace();
    } else if (first) {
      first = false;
    } else {
      return cursor.peek_error("expected `,` or `}`");
    }
    if (!peek) return cursor.peek_error("EOF while parsing a value");
    if (*peek == '}') return cursor.peek_error("trailing comma");
    if (*peek != '"') return cursor.peek_error("key must be a string");
    cursor.eat();
    if (auto err = cursor.read_string(key)) return err;

    std::size_t f = 0;
    while (f < shape.fields.size() && shape.fields[f] != key) ++f;
    if (f == shape.fields.size()) {
      return unplaced(format_message("unknown field {}, expected {}", text::delimited_literal(key, '`'), one_of(shape)));
    }
    if (seen[f]) return unplaced(format_message("duplicate field `{}`", shape.fields[f]));

    const auto colon = cursor.skip_whitespace();
    if (!colon) return cursor.peek_error("EOF while parsing an object");
    if (*colon != ':') return cursor.peek_error("expected `:`");
    cursor.eat();
    if (auto err = read_field(f, cursor)) return err;
    seen[f] = true;
  }
  for (std::size_t f = 0; f < shape.fields.size(); ++f) {
    if (shape.required[f] && !seen[f]) return unplaced(format_message("missing field `{}`", shape.fields[f]));
  }
  return std::nullopt;
}

}  // namespace detail

// Reads one record in object or array form; `read_field(f, cursor)` reads the
// value of field f (its index in `shape.fields`).
template <class ReadField>
ReadStatus read_record(JsonCursor& cursor, const RecordShape& shape, ReadField&& read_field) {
  const auto peek = cursor.skip_whitespace();
  if (!peek) return cursor.peek_error("EOF while parsing a value");
  if (*peek == '[') {
    cursor.eat();
    ReadStatus body = detail::read_record_elements(cursor, shape, read_field);
    ReadStatus end = detail::end_list(cursor);
    return detail::settle(cursor, std::move(body), std::move(end));
  }
  if (*peek == '{') {
    cursor.eat();
    ReadStatus body = detail::read_record_members(cursor, shape, read_field);
    ReadStatus end = detail::end_object(cursor);
    return detail::settle(cursor, std::move(body), std::move(end));
  }
  return wrong_type_error(cursor, format_message("struct {}", shape.name));
}

// Reads a JSON array, calling `read_element(cursor)` for each element.
template <class ReadElement>
ReadStatus read_list(JsonCursor& cursor, ReadElement&& read_element) {
  const auto peek = cursor.skip_whitespace();
  if (!peek) return cursor.peek_error("EOF while parsing a value");
  if (*peek != '[') return wrong_type_error(cursor, "a sequence");
  cursor.eat();
  const auto body = [&]() -> ReadStatus {
    bool first = true;
    for (;;) {
      bool more = false;
      if (auto err = detail::next_element(cursor, first, more)) return err;
      if (!more) return std::nullopt;
      if (auto err = read_element(cursor)) return err;
    }
  }();
  ReadStatus end = detail::end_list(cursor);
  return detail::settle(cursor, body, std::move(end));
}

ReadStatus read_text(JsonCursor& cursor, std::string& out);
ReadStatus read_u32(JsonCursor& cursor, std::uint32_t& out);
ReadStatus read_u64(JsonCursor& cursor, std::uint64_t& out);
ReadStatus read_f64(JsonCursor& cursor, double& out);

}  // namespace corvane::manifest
