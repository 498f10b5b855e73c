#pragma once
// Loopback HTTP and HTTPS servers for tests: a server that answers each
// connection with the bytes its script gives, and a certificate authority
// made by the openssl tool with a certificate for "localhost". Tests that use
// it link OpenSSL.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_test/loopback.hpp"
#include "vorn_test/support.hpp"

namespace vorn_test {

// The scripted TLS servers write to peers that refuse their certificate and
// hang up; like the vorn program, the test process takes that as an I/O
// error rather than dying of SIGPIPE.
inline const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A loopback server that answers each connection with the bytes its script
// gives for the request it read, then closes. Optionally speaks TLS.
class ScriptedServer {
 public:
  using Script = std::function<std::string(const std::string& request)>;

  explicit ScriptedServer(Script script, SSL_CTX* tls = nullptr) : script_(std::move(script)), tls_(tls) {
    listener_.run([this] { loop(); });
  }
  std::uint16_t port() const { return listener_.port(); }
  std::string base() const { return listener_.base(tls_ ? "https" : "http"); }
  std::vector<std::string> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void loop() {
    while (!listener_.stopping()) {
      const int c = listener_.accept();
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        return;
      }
    }
    auto recv_some = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(c, buf, n, 0)); };
    std::string req;
    char buf[16384];
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = recv_some(buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    auto head_end = req.find("\r\n\r\n");
    auto cl = req.find("Content-Length: ");
    if (head_end != std::string::npos && cl != std::string::npos && cl < head_end) {
      auto want = head_end + 4 + std::stoul(req.substr(cl + 16));
      while (req.size() < want) {
        int n = recv_some(buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
    }
    {
      std::lock_guard lock(m_);
      requests_.push_back(req);
    }
    std::string out = script_(req);
    std::string_view rest = out;
    while (!rest.empty()) {
      int n = ssl ? SSL_write(ssl, rest.data(), static_cast<int>(rest.size()))
                  : static_cast<int>(::send(c, rest.data(), rest.size(), MSG_NOSIGNAL));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  Script script_;
  SSL_CTX* tls_;
  std::mutex m_;
  std::vector<std::string> requests_;
  LoopbackListener listener_;
};

inline std::string ok_response(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "Connection: close\r\n\r\n" + std::string(body);
}

// A CA, a second CA that nobody trusts, and a certificate for "localhost"
// signed by the first, made with the openssl tool.
class Certificates {
 public:
  Certificates() {
    auto d = dir_.path().string();
    std::string script =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=vorn-test-ca "
        ">/dev/null 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other-ca "
        ">/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    ok_ = vorn_test::shell(script) == 0;
    if (!ok_) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = SSL_CTX_use_certificate_file(ctx_, (d + "/server.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, (d + "/server.key").c_str(), SSL_FILETYPE_PEM) == 1;
  }
  ~Certificates() {
    if (ctx_) SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  SSL_CTX* server_ctx() const { return ctx_; }
  std::string ca() const { return (dir_.path() / "ca.pem").string(); }
  std::string other_ca() const { return (dir_.path() / "other.pem").string(); }

 private:
  vorn_test::TempDir dir_;
  SSL_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

// Trusts the given bundle as the system store for the life of the guard.
struct TrustOnly {
  explicit TrustOnly(const std::string& bundle) { ::setenv("SSL_CERT_FILE", bundle.c_str(), 1); }
  ~TrustOnly() { ::unsetenv("SSL_CERT_FILE"); }
};

}  // namespace vorn_test
