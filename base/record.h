// The strict record decoder: reads one JSON object into a record, field by field.
//
// Rules, the same for the configuration file and every answer of the server:
//  - the document is exactly one JSON value; a leading byte-order mark makes it invalid;
//  - each member's key is matched to a field exactly, else ignoring letter case;
//  - members are applied in input order, so when several keys land on one field the later wins;
//  - unknown keys are ignored; a null member leaves the field as it was (its default);
//  - a value of the wrong type (a number for a text, a text for an integer, an object for a
//    list), a fraction or exponent for an integer, or an integer outside int32 rejects the whole
//    document;
//  - bytes that are not valid UTF-8 inside strings become U+FFFD.
//
// Usage:
//   Config cfg = defaults();
//   auto ok = decodeRecord(text, [&](RecordReader& r) {
//     r.text("server_url", cfg.ServerURL);
//     r.int32("reconnect_seconds", cfg.ReconnectSeconds);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel {

// A parsed JSON value that keeps object members in input order, duplicates included.
struct OrderedValue;

class RecordReader {
 public:
  // Binds a field. Each binding names the key it answers to.
  void text(std::string_view key, std::string& field);
  void int32(std::string_view key, std::int32_t& field);
  // A nested object: `present` is set when the member is an object (null leaves it unset);
  // `decode` binds the nested record's fields.
  void object(std::string_view key, std::function<void(RecordReader&)> decode,
              std::function<void()> present);
  // A list of objects: `add` is called once per element, in order, and binds that element.
  void objectList(std::string_view key, std::function<void(RecordReader&)> add);

  struct Binding;

 private:
  friend Result<void> decodeRecord(std::string_view, const std::function<void(RecordReader&)>&);
  friend Result<void> applyRecord(const OrderedValue&, const std::function<void(RecordReader&)>&,
                                  std::string_view);
  std::vector<std::shared_ptr<Binding>> bindings_;
};

// Decodes `text` (one JSON object) through the bindings that `bind` declares.
[[nodiscard]] Result<void> decodeRecord(std::string_view text,
                                        const std::function<void(RecordReader&)>& bind);

}  // namespace ostrel
