/*
 * Exercises certificate parsing, the certificate holder, the trusted roots and the deadlines of a
 * TLS connection against real files, FIFOs and a live peer process. The fixture makes one
 * temporary directory of certificates for the whole suite, and the tests read them by name through
 * F or add their own subdirectories to it. The roots tests steer SystemRoots through environment
 * variables, which CAEnvironment sets and restores around each case, and compare results by
 * subject name. The last test needs a Python peer and measures elapsed time, so its bounds matter.
 */
#include "tlsconfig/tlsconfig.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fmt.h"
#include "tlsconfig/roots.h"
#include "net/net.h"
#include "tlsconfig/tlsconn.h"

namespace {

// A file that cannot be opened gives empty text instead of an error, so a missing certificate
// shows up later as a parse failure.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The directory is static because the suite-wide set-up and tear-down are static. Tests share it,
// so each one that writes files does so under names of its own.
class TLSConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, since mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/tlscfgXXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string cmd = std::string("sh ") + TRESK_SOURCE_DIR +
                      "/src/internal/capabilities/credentialprovider/testdata/make_certs.sh " + dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string F(const std::string& name) { return ReadFile(dir_ + "/" + name); }
  static std::string dir_;
};
std::string TLSConfigTest::dir_;

TEST_F(TLSConfigTest, CertificateFromPEM) {
  auto ok = tlsconfig::CertificateFromPEM(F("server.bundle"), F("server.key"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The bundle holds the leaf and one CA certificate; the leaf is not counted in Chain.
  EXPECT_EQ((*ok)->Chain.size(), 1u);

  // Key and certificates in one text, key first.
  auto joined = tlsconfig::CertificateFromPEM(F("server.key") + F("server.bundle"), F("server.key") + F("server.crt"));
  EXPECT_TRUE(joined.ok());

  struct Case {
    std::string certs, key, want;
  };
  // Each want is only the start of the message, because OpenSSL's own error text may follow it.
  // The last case has intact BEGIN and END lines around four characters that decode to too few
  // bytes for a certificate.
  std::vector<Case> cases = {
      {F("server.bundle"), F("client.key"), "private key does not match the certificate"},
      {"", F("server.key"), "no certificate found"},
      {F("server.crt"), "not a key", "failed to parse private key"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", F("server.key"),
       "failed to parse certificate"},
  };
  for (const auto& c : cases) {
    auto r = tlsconfig::CertificateFromPEM(c.certs, c.key);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
}

TEST_F(TLSConfigTest, HolderSwapsWholeCertificates) {
  auto one = *tlsconfig::CertificateFromPEM(F("server.bundle"), F("server.key"));
  auto two = *tlsconfig::CertificateFromPEM(F("server2.bundle"), F("server2.key"));
  tlsconfig::TLSCertHolder holder(one);
  // The reader spins on Load while the main thread stores; it ends only when stop is set, so stop
  // must come before the join.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto c = holder.Load();
      // Never a mix: the key always belongs to the leaf it travels with.
      ASSERT_EQ(X509_check_private_key(c->Leaf.get(), c->PrivateKey.get()), 1);
    }
  });
  // Even rounds store two and odd rounds one, so each Store really changes the certificate,
  // starting from the one the holder was built with.
  for (int i = 0; i < 2000; ++i) holder.Store(i % 2 ? one : two);
  stop = true;
  reader.join();

  tlsconfig::ServerConfig cfg;
  EXPECT_FALSE(tlsconfig::NewServerContext(cfg).ok()) << "a holder is required";
  cfg.Certificates = std::make_shared<tlsconfig::TLSCertHolder>(one);
  EXPECT_TRUE(tlsconfig::NewServerContext(cfg).ok());
}

// The subject names of a set of roots, in order.
std::vector<std::string> Subjects(const tlsconfig::TrustedRoots& roots) {
  std::vector<std::string> out;
  for (const auto& x : roots.certs) {
    char buf[256];
    // Writes a name in the form "/CN=Foreign CA", which the expected values in the tests below
    // copy.
    X509_NAME_oneline(X509_get_subject_name(x.get()), buf, sizeof buf);
    out.push_back(buf);
  }
  return out;
}

// The name OpenSSL looks a certificate up by in a hashed directory.
std::string HashedName(const std::string& pem, int n = 0) {
  auto certs = tlsconfig::ParseCertificatesPEM(pem);
  EXPECT_TRUE(certs.ok() && !certs->empty());
  // Leading zeros fill the hash to eight digits: a hash of 0x1a2b with n = 1 gives "00001a2b.1".
  // The number after the dot tells apart files whose subjects have the same hash.
  return base::Sprintf("%08x.%d", X509_subject_name_hash((*certs)[0].get()), n);
}

// Sets the CA variables for one test, and puts them back.
class CAEnvironment {
 public:
  // A null argument unsets its variable. Both old values are copied before either variable is
  // changed, since setenv may invalidate what getenv returned.
  CAEnvironment(const char* file, const char* dir) {
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* old = getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    Set("SSL_CERT_FILE", file);
    Set("SSL_CERT_DIR", dir);
  }
  ~CAEnvironment() {
    // A variable that was not set before is unset again, not left as an empty string.
    for (const auto& [k, v] : saved_) Set(k.c_str(), v ? v->c_str() : nullptr);
  }
  static void Set(const char* k, const char* v) {
    if (v) setenv(k, v, 1);
    else unsetenv(k);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The roots of outgoing connections are read by the program: a CA file or
// directory entry that is no regular file fails at once naming its path,
// what OpenSSL would skip is skipped, every certificate is taken once, and a
// changed file is read again.
TEST_F(TLSConfigTest, TrustedRootsAreReadByTheHardenedReader) {
  const std::string root = dir_ + "/roots";
  std::filesystem::create_directories(root + "/hashed");
  const std::string ca = F("ca.crt"), foreign = F("foreign.crt");
  // The CA appears twice and plain text comes first; the expected subjects, CA then foreign, show
  // that the text is skipped and the repeat dropped.
  std::ofstream(root + "/bundle.pem") << "text before\n" << ca << foreign << ca;
  std::ofstream(root + "/empty.pem") << "no certificates here\n";
  std::ofstream(root + "/hashed/" + HashedName(foreign)) << foreign;
  std::ofstream(root + "/hashed/" + HashedName(ca)) << ca;
  // The next free number of the same hash, so this entry is looked up like a certificate but holds
  // none.
  std::ofstream(root + "/hashed/" + HashedName(ca, 1)) << "not a certificate\n";
  ASSERT_EQ(mkfifo((root + "/hashed/ignored.pem").c_str(), 0600), 0);  // not a name OpenSSL looks up
  ASSERT_EQ(mkfifo((root + "/ca.fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(root + "/fifo-entry");
  const std::string fifo_entry = root + "/fifo-entry/" + HashedName(ca);
  ASSERT_EQ(mkfifo(fifo_entry.c_str(), 0600), 0);
  // A dangling link under a name that is looked up. The cases using this directory expect roots
  // all the same, so the link must not count as a failure.
  ASSERT_EQ(symlink((root + "/missing.pem").c_str(), (root + "/hashed/" + HashedName(foreign, 1)).c_str()), 0);

  const std::string kCA = "/CN=Gateway Test CA", kForeign = "/CN=Foreign CA";
  struct Case {
    std::string name;
    const char* file;
    const char* dir;
    std::vector<std::string> want;  // subjects, in order (the system's are not counted)
    std::string error;              // or the error
  };
  // The double colon in dirs makes a list of three: a missing directory, an empty element and the
  // hashed directory. The case expects no error and nothing extra from the first two. These
  // strings must outlive the cases, which keep pointers into them.
  const std::string bundle = root + "/bundle.pem", empty = root + "/empty.pem", fifo = root + "/ca.fifo",
                    hashed = root + "/hashed", missing = root + "/missing.pem",
                    dirs = root + "/missing-dir::" + root + "/hashed", fifo_dir = root + "/fifo-entry";
  // Where both bundle and directory are given, the directory repeats certificates the bundle
  // already holds, so the expected list has two subjects in the bundle's order.
  const Case cases[] = {
      {"bundle", bundle.c_str(), hashed.c_str(), {kCA, kForeign}, ""},
      {"hashed directory only", empty.c_str() /* replaced below */, hashed.c_str(), {}, ""},
      {"directory list with a missing one", bundle.c_str(), dirs.c_str(), {kCA, kForeign}, ""},
      {"FIFO as the file", fifo.c_str(), hashed.c_str(), {},
       "trusted certificates from SSL_CERT_FILE: open " + fifo + ": not a regular file"},
      {"FIFO in the directory", bundle.c_str(), fifo_dir.c_str(), {},
       "trusted certificates from SSL_CERT_DIR: open " + fifo_entry + ": not a regular file"},
      {"directory as the file", hashed.c_str(), hashed.c_str(), {},
       "trusted certificates from SSL_CERT_FILE: read " + hashed + ": Is a directory"},
      {"missing file", missing.c_str(), hashed.c_str(), {},
       "trusted certificates from SSL_CERT_FILE: open " + missing + ": No such file or directory"},
      {"file without certificates", empty.c_str(), hashed.c_str(), {},
       "trusted certificates from SSL_CERT_FILE: read " + empty + ": no certificate found"},
      {"file as the directory", bundle.c_str(), bundle.c_str(), {},
       "trusted certificates from SSL_CERT_DIR: open " + bundle + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This one case leaves SSL_CERT_FILE unset, so that the default bundle applies; the file given
    // in the table is not used.
    CAEnvironment env(c.name == "hashed directory only" ? nullptr : c.file, c.dir);
    auto start = std::chrono::steady_clock::now();
    auto r = tlsconfig::SystemRoots();
    // Opening a FIFO without a writer in blocking mode would hang, so even the failing cases have
    // to return promptly.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto got = Subjects(**r);
    if (c.name == "hashed directory only") {
      // The system's bundle first (when this machine has one), then the
      // directory's, in the order of their hashed names.
      ASSERT_GE(got.size(), 2u);
      // Keeps the last two subjects, those of the directory. Which of them has the smaller hash is
      // not fixed here, so they are sorted before comparing, which puts Foreign ahead of Gateway.
      got.erase(got.begin(), got.end() - 2);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{kForeign, kCA}));
      continue;
    }
    EXPECT_EQ(got, c.want);
    // The PEM text holds the same certificates, each once.
    auto again = tlsconfig::ParseCertificatesPEM((*r)->pem);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->size(), (*r)->certs.size());
  }

  // A file a setting names, and what it holds now.
  auto own = tlsconfig::RootsFromFile(bundle);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(Subjects(**own), (std::vector<std::string>{kCA, kForeign}));
  // own still holds the first set, so an equal address means the same object and not a new one
  // placed where the old one was.
  EXPECT_EQ(tlsconfig::RootsFromFile(bundle)->get(), own->get()) << "an unchanged file is read once";
  // The temporary stream closes at the end of the statement, so the new content is in the file
  // before the next read.
  std::ofstream(bundle) << foreign;
  own = tlsconfig::RootsFromFile(bundle);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(Subjects(**own), (std::vector<std::string>{kForeign}));
  auto from_fifo = tlsconfig::RootsFromFile(fifo);
  ASSERT_FALSE(from_fifo.ok());
  EXPECT_EQ(from_fifo.error().Message(), "trusted certificates: open " + fifo + ": not a regular file");
}

// A certificate file of SSL_CERT_DIR that changes while its directory does
// not (a certificate appended, a link's target replaced, a rewrite of the
// same size) is read again within a couple of seconds.
TEST_F(TLSConfigTest, AChangedDirectoryEntryIsReadAgain) {
  const std::string ca = F("ca.crt"), foreign = F("foreign.crt");
  const std::string kForeign = "/CN=Foreign CA";
  // Room for the longer certificate plus filler. With sizes 1000 and 1100 the width is 1108:
  // padded adds 107 or 7 '#' characters and a newline, and both files come out equally long.
  const size_t width = std::max(ca.size(), foreign.size()) + 8;
  auto padded = [&](const std::string& pem) { return pem + std::string(width - pem.size() - 1, '#') + "\n"; };
  struct Case {
    std::string name;
    std::function<void(const std::string& entry, const std::string& target)> change;
  };
  const Case cases[] = {
      {"certificate appended", [&](const std::string& entry, const std::string&) {
         // Appending changes the file's size but not the directory that lists it.
         std::ofstream(entry, std::ios::app) << foreign;
       }},
      {"link target replaced", [&](const std::string&, const std::string& target) {
         // The new file is written and renamed outside the hashed directory, so the link and its
         // directory stay as they were while the link leads to another file.
         std::ofstream(target + ".new") << foreign;
         ASSERT_EQ(std::rename((target + ".new").c_str(), target.c_str()), 0);
       }},
      {"same size rewritten", [&](const std::string& entry, const std::string&) {
         struct stat before;
         ASSERT_EQ(::stat(entry.c_str(), &before), 0);
         // Truncating keeps the same file and the padding keeps its size, which leaves the times
         // as the sign of a change.
         std::ofstream(entry, std::ios::trunc) << padded(foreign);
         struct stat after;
         ASSERT_EQ(::stat(entry.c_str(), &after), 0);
         ASSERT_EQ(after.st_size, before.st_size);
         // Later by a second whatever the file system's clock granularity.
         struct timespec times[2] = {{before.st_mtim.tv_sec + 1, 0}, {before.st_mtim.tv_sec + 1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, entry.c_str(), times, 0), 0);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that a set read for an earlier case cannot answer for
    // this one.
    const std::string root = dir_ + "/changed-" + std::to_string(n++);
    std::filesystem::create_directories(root + "/hashed");
    std::ofstream(root + "/bundle.pem") << ca;
    // The entry keeps the name made from the CA's hash even after the change puts the foreign
    // certificate in it; the test expects that certificate to be found there regardless.
    const std::string entry = root + "/hashed/" + HashedName(ca), target = root + "/target.pem";
    if (c.name == "link target replaced") {
      std::ofstream(target) << ca;
      ASSERT_EQ(symlink(target.c_str(), entry.c_str()), 0);
    } else {
      std::ofstream(entry) << padded(ca);
    }
    CAEnvironment env((root + "/bundle.pem").c_str(), (root + "/hashed").c_str());
    auto first = tlsconfig::SystemRoots();
    ASSERT_TRUE(first.ok()) << first.error().Message();
    // Bundle and entry hold the same CA at this point, so one subject is expected; a foreign one
    // can come only from the change.
    ASSERT_EQ(Subjects(**first), (std::vector<std::string>{"/CN=Gateway Test CA"}));
    struct stat dir_before, dir_after;
    // The directory's time is taken around the change to prove the premise: whatever is noticed
    // afterwards was noticed by looking at the entry itself.
    ASSERT_EQ(::stat((root + "/hashed").c_str(), &dir_before), 0);
    c.change(entry, target);
    ASSERT_EQ(::stat((root + "/hashed").c_str(), &dir_after), 0);
    ASSERT_EQ(dir_after.st_mtim.tv_nsec, dir_before.st_mtim.tv_nsec) << "the directory is unchanged";
    bool seen = false;
    // Entries are looked at again only after an interval, so the first rounds may still get the
    // old set. 100 rounds of 50 ms allow about 5 s.
    for (int i = 0; i < 100 && !seen; ++i) {
      auto r = tlsconfig::SystemRoots();
      ASSERT_TRUE(r.ok()) << r.error().Message();
      auto got = Subjects(**r);
      seen = std::find(got.begin(), got.end(), kForeign) != got.end();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(seen) << "the changed entry was not read again within 5 s";
  }
}

// A TLS peer that stops reading: a write to it blocks, while a read of the
// same connection still ends at its own deadline, not at the write's.
TEST_F(TLSConfigTest, ReadEndsAtItsDeadlineWhileAWriteIsBlocked) {
  std::string cmd = std::string("/usr/bin/python3 ") + TRESK_SOURCE_DIR + "/src/tlsconfig/testdata/silent_peer.py " +
                    dir_ + "/server.bundle " + dir_ + "/server.key";
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
  // popen gives no process id, so the peer prints its own along with the port it listens on.
  int pid = 0, port = 0;
  ASSERT_EQ(std::sscanf(line, "PID %d PORT %d", &pid, &port), 2) << line;
  // Runs on early returns from failed assertions too. The signal goes first because pclose waits
  // for the child to end.
  struct EndPeer {
    FILE* f;
    int pid;
    ~EndPeer() {
      ::kill(pid, SIGTERM);
      pclose(f);
    }
  } end_peer{peer, pid};

  auto raw = net::DialTCP(base::Context::Background(), "127.0.0.1", port, std::chrono::milliseconds(5000));
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The peer's certificate is not what is tested here, so it is accepted unverified.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_connect_state(ssl);
  auto conn = std::make_shared<tlsconfig::TLSConn>(*raw, ssl);
  ASSERT_FALSE(conn->Handshake());
  // Waits until the peer reports that it is ready, so the timing below does not include its
  // start-up.
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
  ASSERT_EQ(std::string(line), "READY\n");

  using namespace std::chrono_literals;
  auto start = std::chrono::steady_clock::now();
  conn->SetWriteDeadline(start + 5s);
  std::thread writer([&] {
    // 32 MiB is meant to be far more than the socket buffers take, so with a peer that reads
    // nothing the write stays blocked until its deadline at 5 s.
    auto w = conn->Write(std::string(32 << 20, 'w'));
    EXPECT_FALSE(w.ok()) << "the peer reads nothing";
  });
  std::this_thread::sleep_for(300ms);  // the write is blocked by now
  // Set about 300 ms after start, this deadline falls near 2200 ms. The bounds below, 2100 and
  // 3500 ms, catch a read that gives up early as well as one held until the write ends at 5000 ms.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 1900ms);
  char buf[64];
  auto r = conn->Read(buf, sizeof buf);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  // The kind of error matters: a closed or broken connection would also make the read fail, but
  // not for the reason tested.
  EXPECT_TRUE(base::Is(r.error(), net::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(took, 3500ms) << "the read waited for the write";
  EXPECT_GE(took, 2100ms);
  // The writer uses conn by reference and returns once its own deadline passes, so the test lasts
  // about 5 s in all.
  writer.join();
}

}  // namespace
