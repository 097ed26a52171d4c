// The client side of the admin API, used by the `ostrel-devserver enqueue|events|sessions|wait`
// commands. It finds the running server through its data directory: the URL in server.json, the
// CA in ca.pem (the certificate is verified), the token in admin-token.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::devserver {

struct AdminAnswer {
  long status = 0;
  std::string body;
};

class AdminClient {
 public:
  // Reads server.json, ca.pem and admin-token from `dataDir`.
  [[nodiscard]] static Result<AdminClient> open(const std::string& dataDir);

  // One request to `path` (e.g. "/admin/jobs") with the admin token; `body` is sent as JSON when
  // not empty. Fails with the transport's error text; any HTTP status is an answer.
  [[nodiscard]] Result<AdminAnswer> request(std::string_view method, std::string_view path,
                                            std::string_view body = {}) const;

  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::string caFile_;
  std::string token_;
};

}  // namespace ostrel::devserver
