// The development server's plain answers: text (always ending in a line feed) and JSON, each
// with its Content-Type, and 204 without a body.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "devserver/http_message.h"

namespace ostrel::devserver {

[[nodiscard]] HttpReply text(int status, std::string body);
[[nodiscard]] HttpReply json(int status, const nlohmann::json& doc);
[[nodiscard]] HttpReply noContent();

}  // namespace ostrel::devserver
