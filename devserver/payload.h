// The payload digest of a job, computed the way the agent checks it: SHA-256 in lowercase
// hexadecimal of the script's bytes for a script job, and of the compact JSON text
// {"profile_id":"..."} for an inventory job. The escaping of that JSON text is written out here,
// independently of the agent's own writer, so that a difference between the two shows up as a
// refused job in the tests instead of cancelling out.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::devserver {

inline constexpr std::string_view kInventoryKind = "builtin_inventory";

// Lowercase hexadecimal SHA-256 of `bytes`.
[[nodiscard]] std::string sha256Hex(std::string_view bytes);

// `text` as the body of a JSON string (no quotes): quote and backslash escaped, \b \f \n \r \t,
// other controls below U+0020 and "<", ">", "&" as \u00xx, U+2028 and U+2029 as \u2028 and
// \u2029, each byte that does not begin a valid UTF-8 sequence as \ufffd; everything else,
// DEL and non-ASCII included, as its bytes.
[[nodiscard]] std::string escapeJsonText(std::string_view text);

// The bytes whose digest the agent compares: for `kind` exactly "builtin_inventory" the compact
// JSON object with the one key "profile_id", otherwise the script.
[[nodiscard]] std::string payloadText(std::string_view kind, std::string_view script,
                                      std::string_view profileId);

[[nodiscard]] inline std::string payloadSha256(std::string_view kind, std::string_view script,
                                               std::string_view profileId) {
  return sha256Hex(payloadText(kind, script, profileId));
}

}  // namespace ostrel::devserver
