// A minimal program with the agent's idle schedule, as a yardstick for the agent's footprint:
// enroll once, then long-poll in a loop on the main thread while a second thread posts a
// heartbeat with the host's IPv4 addresses every period. libcurl over the same TLS, one handle
// per thread (connections kept alive), certificates verified against SSL_CERT_FILE when set.
//
//   reference_idle SERVER_URL TOKEN [HEARTBEAT_SECONDS]
// Prints "enrolled <session>" once enrolled; runs until killed.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Cap on one answer body. collect() refuses any chunk that would take the body past it, which ends
// the transfer.
constexpr std::size_t kMaxBody = 12 * 1024 * 1024;

// status stays 0 when no HTTP response was received. ok is true only when curl_easy_perform
// returned CURLE_OK, so a capped or failed transfer can still carry a status.
struct Answer {
  long status = 0;
  std::string body;
  bool ok = false;
};

// Write callback of libcurl. Returning less than size * n makes libcurl end the transfer with an
// error. For example, with 12 MiB minus 100 bytes already held, a 200-byte chunk returns 0.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * n > kMaxBody) return 0;
  body->append(data, size * n);
  return size * n;
}

// One request on a handle that keeps its connection between calls.
Answer send(CURL* c, const std::string& url, const std::string* body, const std::string& bearer) {
  Answer a;
  // The header list is built anew for each request and freed after it. Options set on the handle
  // remain set for its next request.
  curl_slist* headers = curl_slist_append(nullptr, "User-Agent: reference-idle/1");
  if (!bearer.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 45L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty string lets libcurl offer every encoding it supports and decode the answer, so
  // collect() counts decoded bytes.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Without SSL_CERT_FILE, libcurl's built-in CA settings apply.
  if (const char* ca = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    // The main handle posts the enrollment and then polls, so the GET must be set explicitly to
    // undo the earlier POST.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  a.ok = curl_easy_perform(c) == CURLE_OK;
  // Read even after a failed transfer, so an error message can print the status of a partial
  // exchange or 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  return a;
}

// IPv4 addresses of interfaces that are up and not loopback. If getifaddrs fails, the list is
// empty and the heartbeat still goes out with [].
Json localIPs() {
  Json ips = Json::array();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ips;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    ips.push_back(text);
  }
  freeifaddrs(list);
  return ips;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: reference_idle SERVER_URL TOKEN [HEARTBEAT_SECONDS]\n");
    return 2;
  }
  std::string server = argv[1];
  int period = argc > 3 ? std::atoi(argv[3]) : 10;
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // One handle enrolls and then polls, so the polls can reuse the connection the enrollment
  // opened.
  CURL* main = curl_easy_init();
  std::string request =
      Json{{"enrollment_token", argv[2]}, {"agent_id", "reference-idle"}, {"hostname", "reference"}}
          .dump();
  // An empty bearer adds no Authorization header.
  Answer enrolled = send(main, server + "/api/v1/agent/enroll", &request, "");
  // Parsing without exceptions yields a discarded value on bad JSON. That value is not an object,
  // so the check below rejects it.
  Json session = Json::parse(enrolled.body, nullptr, false);
  if (!enrolled.ok || enrolled.status != 200 || !session.is_object()) {
    std::fprintf(stderr, "enrollment failed: HTTP %ld: %s\n", enrolled.status,
                 enrolled.body.c_str());
    return 1;
  }
  const std::string id = session.value("session_id", "");
  const std::string token = session.value("session_token", "");
  const std::string pollUrl = session.value("poll_url", "");
  const std::string eventUrl = session.value("event_url", "");
  std::printf("enrolled %s\n", id.c_str());
  std::fflush(stdout);

  // The thread captures main's locals by reference; main never returns, so they stay alive. It has
  // its own handle because an easy handle must not be used by two threads at once.
  std::thread heartbeat([&] {
    CURL* c = curl_easy_init();
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Deadlines advance by a fixed step from the start, so slow requests do not shift later
      // beats. The first heartbeat goes one period after enrollment.
      next += std::chrono::seconds(period);
      std::this_thread::sleep_until(next);
      std::string body =
          Json{{"local_ips", localIPs()}, {"session_id", id}, {"type", "heartbeat"}}.dump();
      Answer a = send(c, eventUrl, &body, token);
      if (!a.ok || a.status / 100 != 2) std::printf("Heartbeat error: HTTP %ld\n", a.status);
    }
  });
  // A 2xx answer, including 204, starts the next poll at once and its body is not examined. A
  // failure waits 5 seconds before retrying.
  for (;;) {
    Answer a = send(main, pollUrl, nullptr, token);
    if (!a.ok || (a.status != 204 && a.status / 100 != 2)) {
      std::printf("Polling error: HTTP %ld\n", a.status);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  }
}
