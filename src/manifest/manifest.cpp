/*
 * Checks a model manifest and reduces it to an object total and a surrogate count. check_manifest
 * limits the size, then read_document walks the nested records in one pass, with callbacks folding
 * each entry into a shared Manifest. Malformed text stops the reading at once, while the version
 * and the surrogate kinds are judged only after the whole text has been read.
 */
#include "manifest/manifest.hpp"

#include <limits>
#include <optional>
#include <string>

#include "base/checked.hpp"
#include "manifest/json_cursor.hpp"
#include "manifest/record.hpp"
#include "text/quoted.hpp"

namespace corvane::manifest {

// ------------------------------------------------------------ scalar values --

namespace {

// For a number of an acceptable kind but outside the range; invalid_type is for the wrong kind.
// Both leave the position unset for the caller to fill.
ReadError invalid_value(const std::string& found, std::string_view expected) {
  return ReadError{format_message("invalid value: {}, expected {}", found, expected), std::nullopt};
}

ReadError invalid_type(const std::string& found, std::string_view expected) {
  return ReadError{format_message("invalid type: {}, expected {}", found, expected), std::nullopt};
}

// A number where a number is wanted; `accept` turns it into the field's value
// or an unplaced error, which is then placed after the number.
template <class Accept>
ReadStatus read_numeric(JsonCursor& cursor, std::string_view expected, Accept&& accept) {
  const auto peek = cursor.skip_whitespace();
  if (!peek) return cursor.peek_error("EOF while parsing a value");
  JsonNumber number;
  // The sign is taken here because read_number expects to start on a digit.
  if (*peek == '-') {
    cursor.eat();
    if (auto err = cursor.read_number(false, number)) return err;
  } else if (*peek >= '0' && *peek <= '9') {
    if (auto err = cursor.read_number(true, number)) return err;
  } else {
    return wrong_type_error(cursor, expected);
  }
  // By now the whole number has been taken, so an error from accept is placed after its last
  // digit.
  if (auto err = accept(number)) return cursor.placed(std::move(*err));
  return std::nullopt;
}

// For a u32, 5000000000 and -3 are invalid values, while 1.5, 1e3 and -0 arrive as floats and are
// invalid types. An integer too long for u64 is also a float by then.
template <class Unsigned>
ReadStatus read_unsigned(JsonCursor& cursor, std::string_view expected, Unsigned& out) {
  return read_numeric(cursor, expected, [&](const JsonNumber& n) -> ReadStatus {
    switch (n.kind) {
      case JsonNumber::Kind::Unsigned:
        if (n.u > std::numeric_limits<Unsigned>::max()) return invalid_value(describe_number(n), expected);
        out = static_cast<Unsigned>(n.u);
        return std::nullopt;
      case JsonNumber::Kind::Signed: return invalid_value(describe_number(n), expected);
      case JsonNumber::Kind::Float: break;
    }
    return invalid_type(describe_number(n), expected);
  });
}

}  // namespace

ReadStatus read_text(JsonCursor& cursor, std::string& out) {
  const auto peek = cursor.skip_whitespace();
  if (!peek) return cursor.peek_error("EOF while parsing a value");
  if (*peek != '"') return wrong_type_error(cursor, "a string");
  cursor.eat();
  return cursor.read_string(out);
}

ReadStatus read_u32(JsonCursor& cursor, std::uint32_t& out) { return read_unsigned(cursor, "u32", out); }
ReadStatus read_u64(JsonCursor& cursor, std::uint64_t& out) { return read_unsigned(cursor, "u64", out); }

// Takes integers as well as floats; those beyond 2^53 may be rounded.
ReadStatus read_f64(JsonCursor& cursor, double& out) {
  return read_numeric(cursor, "f64", [&](const JsonNumber& n) -> ReadStatus {
    switch (n.kind) {
      case JsonNumber::Kind::Unsigned: out = static_cast<double>(n.u); break;
      case JsonNumber::Kind::Signed: out = static_cast<double>(n.i); break;
      case JsonNumber::Kind::Float: out = n.f; break;
    }
    return std::nullopt;
  });
}

// ------------------------------------------------------------------ records --

namespace {

// The callbacks below select a field by its position in these name lists, so reordering a list
// means changing the matching callback too.
constexpr RecordShape kManifestShape{"Manifest", {"version", "surrogates", "structures"}, {true, false, false}};
constexpr RecordShape kStructureShape{"StructureEntry", {"kind", "name", "objects"}, {true, false, true}};
constexpr RecordShape kSurrogateShape{"SurrogateEntry", {"kind", "name", "desc"}, {true, false, true}};

// What the checks need of a manifest. Entries are folded in as they are read
// instead of being kept, so a large manifest costs no memory beyond its text.
struct Manifest {
  std::uint32_t version = 0;
  std::uint64_t total_objects = 0;
  std::uint64_t surrogates = 0;
  // Optional instead of an empty string, because a kind of "" is itself unknown and has to be
  // recorded.
  std::optional<std::string> first_unknown_kind;
};

ReadStatus read_structure(JsonCursor& cursor, Manifest& manifest) {
  std::string text;  // kind and name are read but not examined
  return read_record(cursor, kStructureShape, [&](std::size_t field, JsonCursor& c) -> ReadStatus {
    // Fields 0 and 1 share one buffer, each read overwriting the last.
    if (field < 2) return read_text(c, text);
    std::uint64_t objects = 0;
    if (auto err = read_u64(c, objects)) return err;
    // Added through size_sum instead of a plain +, since each count comes from the text and may be
    // as large as a u64 holds.
    manifest.total_objects = size_sum(manifest.total_objects, objects);
    return std::nullopt;
  });
}

bool is_known_surrogate_kind(std::string_view kind) { return kind == "trees" || kind == "network"; }

ReadStatus read_surrogate(JsonCursor& cursor, Manifest& manifest) {
  std::string text;
  ReadStatus status = read_record(cursor, kSurrogateShape, [&](std::size_t field, JsonCursor& c) -> ReadStatus {
    switch (field) {
      case 0:
        if (auto err = read_text(c, text)) return err;
        // Tested right after reading, before the name can overwrite the shared buffer. The kind is
        // noted and not refused here, so reading goes on and a later syntax error or a wrong
        // version is reported first.
        if (!manifest.first_unknown_kind && !is_known_surrogate_kind(text)) manifest.first_unknown_kind = text;
        return std::nullopt;
      case 1: return read_text(c, text);
      default: {
        double value = 0.0;  // the description is read but not examined
        // Each element overwrites the same double; the read still enforces that the list holds
        // only numbers.
        return read_list(c, [&](JsonCursor& e) { return read_f64(e, value); });
      }
    }
  });
  // An empty status means success, so an entry that failed to read is not counted.
  if (!status) ++manifest.surrogates;
  return status;
}

ReadStatus read_manifest(JsonCursor& cursor, Manifest& manifest) {
  return read_record(cursor, kManifestShape, [&](std::size_t field, JsonCursor& c) -> ReadStatus {
    switch (field) {
      case 0: return read_u32(c, manifest.version);
      case 1: return read_list(c, [&](JsonCursor& e) { return read_surrogate(e, manifest); });
      default: return read_list(c, [&](JsonCursor& e) { return read_structure(e, manifest); });
    }
  });
}

// The whole text is one manifest, with only white space around it.
ReadStatus read_document(std::span<const unsigned char> text, Manifest& manifest) {
  JsonCursor cursor(text);
  if (auto err = read_manifest(cursor, manifest)) return err;
  // A second value or stray byte after the manifest is an error, placed one byte past the cursor
  // to include the byte seen.
  if (cursor.skip_whitespace()) return cursor.peek_error("trailing characters");
  return std::nullopt;
}

}  // namespace

// Returns an empty status when the manifest is accepted. The summary is written only then; on any
// error out keeps what it held.
Status check_manifest(std::span<const unsigned char> text, ManifestSummary& out) {
  // Compared before any parsing, so an oversized text costs no scan.
  if (text.size() > kMaxManifestBytes) return KernelError{"model manifest is too large"};
  Manifest manifest;
  if (auto err = read_document(text, manifest)) {
    return kernel_error("model manifest rejected: {}", describe(*err));
  }
  // Comes before the kind check: a manifest with version 2 and an unfamiliar kind is reported for
  // its version. Malformed text is reported ahead of both.
  if (manifest.version != 1) {
    return kernel_error("model manifest version {} is not supported (expected {})", manifest.version, 1);
  }
  if (manifest.first_unknown_kind) {
    return kernel_error("model manifest rejected: unknown surrogate kind {}",
                        text::quoted_literal(*manifest.first_unknown_kind));
  }
  out = ManifestSummary{manifest.total_objects, manifest.surrogates};
  return std::nullopt;
}

}  // namespace corvane::manifest
