/*
 * Adds the server's Content-Type headers to HttpReply::text. json dumps compactly (indent -1) and
 * replaces invalid UTF-8 instead of throwing.
 */
#include "devserver/reply_helpers.h"

namespace ostrel::devserver {

using Json = nlohmann::json;

HttpReply text(int status, std::string body) {
  HttpReply r = HttpReply::text(status, std::move(body));
  if (!r.body.empty() && r.body.back() != '\n') r.body += '\n';
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

HttpReply json(int status, const Json& doc) {
  HttpReply r = HttpReply::text(status, doc.dump(-1, ' ', false, Json::error_handler_t::replace));
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

HttpReply noContent() { return HttpReply::text(204, ""); }

}  // namespace ostrel::devserver
