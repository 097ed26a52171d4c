#include "tests/support/routed_server.h"

#include <cstdlib>
#include <fstream>

#include "tests/support/https_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_routes.h"

namespace ostrel::test {

const std::string& routedServerUrl() {
  static const std::string url = [] {
    if (HttpsServer::available()) {
      trustTestCa();
      auto* server = new HttpsServer();  // lives as long as the test program
      server->on("*", "*", routeByPath);
      return server->url();
    }
    std::string line;
    if (const char* dir = std::getenv("OSTREL_TESTSERVER_DIR")) {
      std::ifstream in(std::string(dir) + "/url");
      std::getline(in, line);
    }
    return line;
  }();
  return url;
}

}  // namespace ostrel::test
