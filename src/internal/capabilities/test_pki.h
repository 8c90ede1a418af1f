// Test support for the capability server's tests: a throw-away PKI made by
// credentialprovider/testdata/make_certs.sh (a CA, server and client
// certificates), once per test binary and removed at exit. The including
// target defines TRESK_SOURCE_DIR.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace internal::capabilities::testpki {

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The directory of the PKI.
inline const std::string& CertDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/capcertsXXXXXX";
    std::string d = mkdtemp(tmpl);
    std::string cmd = std::string("sh ") + TRESK_SOURCE_DIR +
                      "/src/internal/capabilities/credentialprovider/testdata/make_certs.sh " + d + " >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    static std::string to_remove = d;
    std::atexit([] { std::filesystem::remove_all(to_remove); });
    return d;
  }();
  return dir;
}

// The contents of one of its files ("ca.crt", "server.bundle", "server.key"...).
inline std::string Cert(const std::string& name) { return ReadFile(CertDir() + "/" + name); }

}  // namespace internal::capabilities::testpki
