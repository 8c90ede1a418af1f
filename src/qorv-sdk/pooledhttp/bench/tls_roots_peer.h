// Test and benchmark support for the cost of trusted roots: a directory of
// many self-signed root certificates under their hashed names (as
// `openssl rehash` names them), and an HTTPS peer (openssl s_server) with a
// certificate for localhost, made with OpenSSL's API at run time. Header
// only, on OpenSSL and POSIX alone, so that the benchmark builds against
// another tree's transport too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tlsrootspeer {

// The CPU time this process has used so far (every thread, user and system).
inline double ProcessCPUSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// A certificate for subject CN=cn, signed by key (self-signed when issuer is
// null), valid for a day, with the given extensions ("" for none).
inline X509* NewCert(EVP_PKEY* key, const std::string& cn, long serial, const char* san, bool ca) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (san != nullptr) add(NID_subject_alt_name, san);
  X509_sign(x, key, EVP_sha256());
  return x;
}

inline bool WritePEM(const std::string& path, X509* x, EVP_PKEY* key = nullptr) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = PEM_write_X509(f, x) == 1 && (key == nullptr || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  return std::fclose(f) == 0 && ok;
}

// Fills dir with n self-signed CA certificates, each under its hashed name
// (<subject hash>.<n>). Returns false if a file cannot be written.
inline bool MakeRootsDirectory(const std::string& dir, int n) {
  std::filesystem::create_directories(dir);
  EVP_PKEY* key = NewKey();
  bool ok = key != nullptr;
  for (int i = 0; ok && i < n; ++i) {
    X509* x = NewCert(key, "Cost Test Root " + std::to_string(i), i + 1, nullptr, true);
    char base[16];
    std::snprintf(base, sizeof base, "%08lx", X509_subject_name_hash(x));
    int k = 0;
    while (std::filesystem::exists(dir + "/" + base + "." + std::to_string(k))) ++k;
    ok = WritePEM(dir + "/" + base + "." + std::to_string(k), x);
    X509_free(x);
  }
  EVP_PKEY_free(key);
  return ok;
}

// openssl s_server on 127.0.0.1 with a self-signed certificate for
// localhost (cert_path(): the PEM a client trusts), answering every
// connection with its status page.
class Peer {
 public:
  explicit Peer(const std::string& dir) : cert_(dir + "/peer-cert.pem") {
    std::filesystem::create_directories(dir);
    EVP_PKEY* key = NewKey();
    X509* x = NewCert(key, "localhost", 1, "DNS:localhost,IP:127.0.0.1", false);
    const std::string key_path = dir + "/peer-key.pem";
    bool ok = WritePEM(cert_, x) && WritePEM(key_path, x, key);
    X509_free(x);
    EVP_PKEY_free(key);
    if (!ok) return;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    close(fd);
    if (port_ == 0) return;
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert", cert_, "-key", key_path, "-www", "-quiet"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 500 && !up_; ++i) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      up_ = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(c);
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool up() const { return up_; }
  std::string URL() const { return "https://localhost:" + std::to_string(port_) + "/"; }
  const std::string& cert_path() const { return cert_; }

 private:
  std::string cert_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace tlsrootspeer
