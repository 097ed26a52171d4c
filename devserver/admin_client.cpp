/*
 * Sends admin requests to a running dev server, using the URL, CA file and token its data
 * directory holds. open() reads those once into an AdminClient. Each request() then builds a fresh
 * libcurl handle that trusts only that CA and sends the stored token. Any HTTP status comes back
 * as an answer; only transport failures are errors.
 */
#include "devserver/admin_client.h"

#include <curl/curl.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "devserver/data_dir.h"

namespace ostrel::devserver {
namespace {

// Answers above 256 MiB are refused by collect().
constexpr std::size_t kMaxAnswer = 256 * 1024 * 1024;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  std::size_t n = size * count;
  if (out->size() + n > kMaxAnswer) return 0;  // aborts the transfer
  out->append(data, n);
  return n;
}

// These deleters let unique_ptr free the handle and header list on every return path of request().
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<AdminClient> AdminClient::open(const std::string& dataDir) {
  auto info = readWholeFile(dataDir + "/server.json");
  if (!info) return fail("no running server found in " + dataDir + " (" + info.error().text + ")");
  auto doc = nlohmann::json::parse(*info, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("url") || !doc["url"].is_string()) {
    return fail(dataDir + "/server.json is not valid");
  }
  auto token = readWholeFile(dataDir + "/admin-token");
  if (!token) return fail(token.error());
  AdminClient client;
  client.url_ = doc["url"].get<std::string>();
  client.caFile_ = dataDir + "/ca.pem";
  client.token_ = *token;
  // A trailing CR or LF from the token file would otherwise end up inside the Authorization
  // header.
  while (!client.token_.empty() && (client.token_.back() == '\n' || client.token_.back() == '\r')) {
    client.token_.pop_back();
  }
  return client;
}

Result<AdminAnswer> AdminClient::request(std::string_view method, std::string_view path,
                                         std::string_view body) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("curl_easy_init failed");
  std::string address = url_ + std::string(path);
  std::string auth = "Authorization: Bearer " + token_;
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, auth.c_str()));
  if (!body.empty()) {
    // The list is released and taken back so that the unique_ptr owns its head again after
    // appending.
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  }
  std::string methodText(method);
  AdminAnswer answer;
  char errorText[CURL_ERROR_SIZE] = "";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
  // Clearing the CA directory leaves ca.pem as the only trust source.
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // The method text is sent as given; setting POSTFIELDS below adds a body without changing it.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // libcurl's error buffer is preferred because it carries detail that the generic code text
    // lacks.
    return fail(address + ": " + (errorText[0] ? errorText : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace ostrel::devserver
