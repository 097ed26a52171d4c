#include "platform/proxy_choice.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/http.h"

namespace ostrel::platform {
namespace {

TEST(WinHttpProxyList, TakesProxiesAsUsersWriteThem) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"proxy:8080", "proxy:8080"},
      {"http://proxy:8080/", "proxy:8080"},
      {"HTTP://proxy:8080/path?x#y", "proxy:8080"},
      {"http://user:p%40ss@proxy:8080", "proxy:8080"},  // the log-on goes separately
      {"proxy", "proxy"},
      {"https=proxy:8080;http=other:3128", "https=proxy:8080;http=other:3128"},
      {"HTTPS=http://proxy:8080/", "https=proxy:8080"},
      {"a:1; b:2,c:3  d:4", "a:1;b:2;c:3;d:4"},
      {"socks=s:1080", "socks=s:1080"},
      {"https://tls-proxy:443", "https://tls-proxy:443"},  // another scheme stays as written
      {"[fd00::1]:3128", "[fd00::1]:3128"},
      {"proxy:0;proxy:65536;proxy:x;ok:1", "ok:1"},  // ports that are no ports are left out
      {"http://:8080", ""},
      {"", ""},
      {" ; , ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(winHttpProxyList(c.text), c.want) << c.text;
}

TEST(BypassList, SendsMatchingHostsDirect) {
  struct Case {
    std::string bypass;
    std::string host;
    bool direct;
  };
  const Case cases[] = {
      {"<local>", "intranet", true},
      {"<local>", "localhost", true},
      {"<local>", "server.example", false},
      {"<local>", "127.0.0.1", false},  // an address is no local name
      {"*.example", "a.example", true},
      {"*.example", "example", false},
      {"*.EXAMPLE", "A.Example", true},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"http://exact.host:8080", "exact.host", true},
      {"exact.host", "exact.host.evil", false},
      {"a.b; *.c , <local>", "x.c", true},
      {"<-loopback>", "localhost", false},
      {"", "anything", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassListMatches(c.bypass, c.host), c.direct) << c.bypass << " / " << c.host;
  }
}

TEST(LoopbackHost, IsNeverProxied) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "::1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"localhost.example", "128.0.0.1", "::2", "proxied.test", ""}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

// The console hears of the first proxy and of each change, never of a repeat, and of a direct
// connection only after a proxy was named.
TEST(ProxyWatch, TellsOfTheFirstProxyAndEachChange) {
  ProxyWatch watch;
  std::vector<std::string> lines;
  const ProxyUse direct{};
  const ProxyUse a{"a:1", "environment variable HTTPS_PROXY", ""};
  const ProxyUse b{"b:2", "machine WinHTTP proxy", ""};
  watch.saw(direct);
  watch.listen([&](const ProxyUse& use) { lines.push_back(proxyLine(use)); });
  EXPECT_TRUE(lines.empty()) << "a direct connection says nothing";
  for (const ProxyUse& use : {direct, a, a, a, b, b, direct, direct}) watch.saw(use);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Proxy: a:1 (environment variable HTTPS_PROXY)\n",
                       "Proxy: b:2 (machine WinHTTP proxy)\n",
                       "Proxy: none, connecting directly\n",
                   }));

  // A proxy used before anyone listens is told when the listener comes.
  ProxyWatch early;
  early.saw(a);
  lines.clear();
  early.listen([&](const ProxyUse& use) { lines.push_back(proxyLine(use)); });
  early.saw(a);
  EXPECT_EQ(lines, (std::vector<std::string>{"Proxy: a:1 (environment variable HTTPS_PROXY)\n"}));
}

std::map<std::string, std::string>* environment = nullptr;
std::optional<std::string> fakeGetenv(const char* name) {
  auto it = environment->find(name);
  if (it == environment->end()) return std::nullopt;
  return it->second;
}

// The environment decides for a URL whose scheme has a proxy variable, a direct connection
// included, and names the variable as spelt.
TEST(ProxySettings, SayWhetherAndWhereTheyDecide) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    bool decides;
    std::string source;
  };
  const Case cases[] = {
      {{}, "https://a.example/", false, ""},
      {{{"https_proxy", "p:1"}}, "https://a.example/", true, "environment variable https_proxy"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}},
       "https://a.example/",
       true,
       "environment variable HTTPS_PROXY"},
      {{{"HTTP_PROXY", "p:1"}}, "https://a.example/", false, ""},
      {{{"HTTP_PROXY", "p:1"}}, "http://a.example/", true, "environment variable HTTP_PROXY"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    environment = &env;
    auto settings = ProxySettings::fromEnvironment(&fakeGetenv);
    EXPECT_EQ(settings.decides(c.url), c.decides) << c.url;
    EXPECT_EQ(settings.sourceFor(c.url), c.source) << c.url;
  }
  environment = nullptr;
}

}  // namespace
}  // namespace ostrel::platform
