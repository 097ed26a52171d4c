// The strict record decoder: reads one JSON object into a record, field by field.
//
// Rules, the same for the configuration file and every answer of the server:
//  - the document is exactly one JSON value; a leading byte-order mark makes it invalid; a
//    top-level null leaves every field as it was, any other non-object is an error;
//  - each member's key is matched to a field: a field whose key equals it exactly wins, else the
//    first field whose key equals it ignoring letter case (ASCII letters, and U+017F and U+212A,
//    which fold to "s" and "k");
//  - members are applied in input order, so when several keys land on one field the later wins;
//  - unknown keys are ignored; a null member leaves the field as it was (its default);
//  - a value of the wrong type (a number for a text, a text for an integer, an object for a
//    list), a fraction or exponent for an integer, or an integer outside int32 rejects the whole
//    document;
//  - bytes that are not valid UTF-8 inside strings become U+FFFD, one per byte; escaped lone
//    surrogates become U+FFFD as well;
//  - nesting deeper than 1000 lists and objects is an error.
//
// Error texts: "invalid JSON: ..." with the byte offset for a document that is not JSON, and
// `json: cannot decode number 5.5 into field "reconnect_seconds" of type int32` (nested fields
// as "job.files[1].path") for a value of the wrong type.
//
// Usage:
//   Config cfg = defaults();
//   auto ok = decodeRecord(text, [&](RecordReader& r) {
//     r.text("server_url", cfg.ServerURL);
//     r.int32("reconnect_seconds", cfg.ReconnectSeconds);
//   });
// The bindings are only declared inside `bind`; fields are written while decodeRecord reads the
// document, member by member. On failure some fields may have been written already; callers
// discard the record.
//
// Memory follows what the record keeps: the document is read once, front to back, and values
// that land on no binding are validated and skipped without being built.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel {

class RecordReader {
 public:
  // Binds a field. Each binding names the key it answers to; the key's text must stay valid
  // until decodeRecord returns (the bindings are string literals).
  void text(std::string_view key, std::string& field);
  void int32(std::string_view key, std::int32_t& field);
  // A nested object: `present` is called before each object member that lands on the key (the
  // record then exists), and `decode` binds the nested record's fields, as with a pointer to a
  // record: a second object member for the same key is merged into the first. `absent`, when
  // given, is called for a null member (a later null drops an earlier object).
  void object(std::string_view key, std::function<void(RecordReader&)> decode,
              std::function<void()> present, std::function<void()> absent = nullptr);
  // A list of objects: `add` is called once per element, in order, and binds that element (an
  // element that is null stays a default record). `clear`, when given, is called before each
  // list or null member that lands on the key, so that a later member replaces the entries of
  // an earlier one.
  void objectList(std::string_view key, std::function<void(RecordReader&)> add,
                  std::function<void()> clear = nullptr);

 private:
  friend class RecordDecoder;
  friend class RecordTreeApplier;  // the tree-based reference decoder of the fuzz tests
  enum class Kind { kText, kInt32, kObject, kList };
  struct Binding {
    Kind kind;
    std::string_view key;  // a literal of the caller's: it outlives the decoding
    std::string* text = nullptr;
    std::int32_t* number = nullptr;
    std::function<void(RecordReader&)> decode;  // object: decode; list: add
    std::function<void()> before;               // object: present; list: clear
    std::function<void()> onNull;               // object: absent; list: clear
  };
  std::vector<Binding> bindings_;
};

// Decodes `text` (one JSON object) through the bindings that `bind` declares.
[[nodiscard]] Result<void> decodeRecord(std::string_view text,
                                        const std::function<void(RecordReader&)>& bind);

// The same for a document that must be one JSON object, such as a file whose whole content is
// the record: a top-level null is an error too ("json: cannot decode null into record"), not a
// record left as it was.
[[nodiscard]] Result<void> decodeObjectRecord(std::string_view text,
                                              const std::function<void(RecordReader&)>& bind);

}  // namespace ostrel
