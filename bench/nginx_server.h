// nginx as the benchmarks' fast HTTPS server: started by the user running the benchmark, from a
// temporary directory, on loopback ports that need no privilege, with a server certificate of a
// test CA, answering every POST with an empty 200 once it has read the whole body. The HTTP clients
// of the process trust that CA besides the test server's (SSL_CERT_FILE names a bundle of both), so
// construct it after the BenchWorld and before any client. Linux only; `./x deps` installs nginx.
//
// nginx reads the whole body because the request goes on to a proxied server (a second server
// block of the same nginx that answers 200 at once) with request buffering on: nginx reads the
// entire body before it opens the proxied request, and only passes the request line and headers
// on (proxy_pass_request_body off). The body stays in memory (client_body_buffer_size holds it),
// so no temporary file is written. Every request is logged with its Content-Length and the bytes
// nginx read (bodyFullyRead() checks them).
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/job_start_harness.h"
#include "tests/support/test_ca.h"

namespace ostrel::bench {

class NginxServer {
 public:
  // `testServerCa` is the test server's CA file, trusted along with this server's.
  explicit NginxServer(const std::string& testServerCa) {
    char pattern[] = "/tmp/ostrel-bench-nginx-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) TestServer::die("mkdtemp");
    dir_ = pattern;
    // The master process (root when the benchmark runs as root) opens the files; workers run as
    // another user and must still reach the temporary directories nginx makes under the prefix.
    stdfs::permissions(dir_, stdfs::perms::owner_all | stdfs::perms::group_read |
                                 stdfs::perms::group_exec | stdfs::perms::others_read |
                                 stdfs::perms::others_exec);
    const auto& pki = test::testPki();
    caBundle_ = (dir_ / "ca-bundle.pem").string();
    if (!test::writePemFile(caBundle_, slurp(testServerCa) + slurp(pki.caFile))) {
      TestServer::die("writing the CA bundle");
    }
    std::string program = findProgram();
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start(program, pki);
    if (pid_ < 0) {
      TestServer::die(("nginx did not start; its log:\n" + slurp(dir_ / "error.log")).c_str());
    }
    ::setenv("SSL_CERT_FILE", caBundle_.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  ~NginxServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // https://127.0.0.1:PORT<path>
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Both CAs, PEM.
  const std::string& caFile() const { return caBundle_; }

  // Whether nginx has logged at least `requests` POSTs and read every byte of each one's body
  // (the bytes of the request it read are at least its Content-Length). A request's line is
  // written when it ends, so call this once the posts have been answered.
  bool bodyFullyRead(int requests) const {
    std::ifstream log(dir_ / "access.log");
    std::string line;
    int seen = 0;
    while (std::getline(log, line)) {
      char method[16] = {};
      long long length = 0, read = 0;
      if (std::sscanf(line.c_str(), "%15s %lld %lld", method, &length, &read) != 3 ||
          std::string_view(method) != "POST") {
        continue;
      }
      if (read < length) return false;
      ++seen;
    }
    return seen >= requests;
  }

 private:
  static std::string findProgram() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"}) {
      if (::access(candidate, X_OK) == 0) return candidate;
    }
    TestServer::die("nginx not found (./x deps installs it)");
  }

  // A loopback port that was free a moment ago.
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      TestServer::die("finding a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  static bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  // Writes the configuration for two fresh ports and starts nginx in the foreground; leaves pid_
  // at -1 when it exits before its port accepts connections (a port taken meanwhile).
  void start(const std::string& program, const test::TestPki& pki) {
    int port = freePort();
    int backend = freePort();
    if (backend == port) return;
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off;\n"
           "worker_processes 1;\n"
           "pid "
        << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log warn;\n"
        << "events { worker_connections 64; }\n"
           "http {\n"
           "  log_format bench '$request_method $content_length $request_length';\n"
           "  access_log "
        << d << "/access.log bench;\n"
        << "  client_body_temp_path " << d << "/body;\n"
        << "  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n"
        << "  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << "  keepalive_timeout 300s;\n"
           "  keepalive_requests 100000;\n"
           "  upstream answer {\n"
           "    server 127.0.0.1:"
        << backend << ";\n"
        << "    keepalive 4;\n"
           "  }\n"
           "  server {\n"
           "    listen 127.0.0.1:"
        << port << " ssl;\n"
        << "    ssl_certificate " << pki.serverCertFile << ";\n"
        << "    ssl_certificate_key " << pki.serverKeyFile << ";\n"
        << "    client_max_body_size 64m;\n"
           "    client_body_buffer_size 64m;\n"
           "    location / {\n"
           "      proxy_pass http://answer;\n"
           "      proxy_http_version 1.1;\n"
           "      proxy_set_header Connection \"\";\n"
           "      proxy_pass_request_body off;\n"
           "      proxy_set_header Content-Length \"\";\n"
           "      proxy_request_buffering on;\n"
           "    }\n"
           "  }\n"
           "  server {\n"
           "    listen 127.0.0.1:"
        << backend << ";\n"
        << "    access_log off;\n"
           "    location / { return 200; }\n"
           "  }\n"
           "}\n";
    pid_t pid = ::fork();
    if (pid < 0) TestServer::die("fork");
    if (pid == 0) {
      // nginx goes with the benchmark, however the benchmark ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      std::string prefix = d + "/", conf = d + "/nginx.conf", log = d + "/error.log";
      ::execl(program.c_str(), program.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(), "-e",
              log.c_str(), static_cast<char*>(nullptr));
      std::perror(program.c_str());
      ::_exit(127);
    }
    auto deadline = Steady::now() + std::chrono::seconds(30);
    while (Steady::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return;  // it gave up
      if (accepts(port) && accepts(backend)) {
        pid_ = pid;
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  stdfs::path dir_;
  std::string caBundle_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ostrel::bench
