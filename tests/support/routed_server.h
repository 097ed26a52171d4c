// The test server that answers by path (tests/support/test_routes.h) for tests that run on every
// build: in this process where the loopback server runs (Linux, its CA trusted for the HTTP
// client), else the standalone one that the Windows lane starts and whose address is in
// OSTREL_TESTSERVER_DIR.
#pragma once

#include <string>

namespace ostrel::test {

// "https://127.0.0.1:<port>", or "" when there is no test server to reach.
[[nodiscard]] const std::string& routedServerUrl();

}  // namespace ostrel::test
