#include "internal/certificate/certificate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/io.h"

namespace internal {
namespace {

using namespace std::chrono_literals;

// A small CA that signs certificate requests with a chosen validity window,
// playing the secrets service.
class TestCA {
 public:
  TestCA() {
    key_ = tlsconfig::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    cert_ = tlsconfig::AdoptX509(X509_new());
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 86400L * 3650);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert_.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("gateway-pool-ca"), -1, -1, 0);
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    X509_set_pubkey(cert_.get(), key_.get());
    Ext(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    Ext(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
  }

  // Signs the request for [not_before, not_before + days).
  std::string Sign(const std::string& csr_pem, base::SystemTime not_before, int days) {
    BIO* b = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    EXPECT_TRUE(req);
    EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial_);
    time_t nb = std::chrono::duration_cast<std::chrono::seconds>(not_before.time_since_epoch()).count();
    ASN1_TIME_set(X509_getm_notBefore(c), nb);
    ASN1_TIME_set(X509_getm_notAfter(c), nb + 86400L * days);
    X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
    X509_set_pubkey(c, X509_REQ_get0_pubkey(req));
    Ext(cert_.get(), c, NID_authority_key_identifier, "keyid");
    X509_sign(c, key_.get(), EVP_sha256());
    X509_REQ_free(req);
    std::string out = PEM(c) + PEM(cert_.get());
    X509_free(c);
    return out;
  }

 private:
  static void Ext(X509* issuer, X509* subject, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(subject, e, -1);
    X509_EXTENSION_free(e);
  }
  static std::string PEM(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  }
  tlsconfig::PKeyPtr key_;
  tlsconfig::X509Ptr cert_;
  long serial_ = 1;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "/cert-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_).c_str());
    logs_ = std::make_shared<base::StringWriter>();
    logger_ = zeftlog::New(zeftlog::LoggerOptions{.Name = "cert", .Level = zeftlog::Level::Trace, .Output = logs_});
    settings_ = CertificateSettings{dir_ + "/gateway.pem", "org-1", "proj-1", "pool-1"};
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  CertificateFetcher Fetcher(int days = 90) {
    return [this, days](const base::Context&, const CertificateRequest& r) -> base::Result<std::string> {
      ++fetches_;
      last_ = r;
      if (fail_next_) {
        fail_next_ = false;
        return base::New("secrets service unavailable");
      }
      return ca_.Sign(r.CsrPem, issue_at_, days);
    };
  }

  std::string dir_;
  std::shared_ptr<base::StringWriter> logs_;
  zeftlog::LoggerPtr logger_;
  CertificateSettings settings_;
  TestCA ca_;
  base::SystemTime issue_at_{std::chrono::seconds(1700000000)};
  std::atomic<int> fetches_{0};
  std::atomic<bool> fail_next_{false};
  CertificateRequest last_;
};

TEST_F(CertificateTest, FetchStoresKeyThenCertificateAndReloads) {
  base::FakeTimeSource clock(issue_at_ + 24h);
  auto b = getCertificate(logger_, Fetcher(), settings_, clock);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(fetches_.load(), 1);
  EXPECT_EQ(last_.OrganizationID, "org-1");
  EXPECT_EQ(last_.GatewayPoolName, "pool-1");
  EXPECT_EQ(last_.CsrPem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  EXPECT_NE(logs_->str().find("no certificate found, fetching one"), std::string::npos);

  std::string file = ReadFile(*settings_.CertPath);
  EXPECT_EQ(file.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(settings_.CertPath->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_NE(::access((*settings_.CertPath + ".tmp").c_str(), F_OK), 0);
  // The openssl tool reads the stored certificate.
  EXPECT_EQ(std::system(("openssl x509 -noout -in " + *settings_.CertPath + " >/dev/null 2>&1").c_str()), 0);

  // The next start keeps the stored certificate and key.
  auto again = getCertificate(logger_, Fetcher(), settings_, clock);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(fetches_.load(), 1);
  EXPECT_EQ(again->PrivateKeyType, "ec");
  EXPECT_EQ(again->CertificateBytes, b->CertificateBytes);
}

TEST_F(CertificateTest, HalfValidityDecidesReuse) {
  base::FakeTimeSource clock(issue_at_);
  ASSERT_TRUE(getCertificate(logger_, Fetcher(90), settings_, clock).ok());
  struct Case {
    base::Duration at;
    bool refetch;
  } cases[] = {
      {24h * 44, false}, {24h * 45, false}, {24h * 45 + 1s, true}, {24h * 100, true},
  };
  for (const auto& c : cases) {
    // Restore the day-0 certificate each time.
    std::system(("rm -f " + *settings_.CertPath).c_str());
    fetches_ = 0;
    clock.Set(issue_at_);
    ASSERT_TRUE(getCertificate(logger_, Fetcher(90), settings_, clock).ok());
    clock.Set(issue_at_ + c.at);
    int before = fetches_.load();
    ASSERT_TRUE(getCertificate(logger_, Fetcher(90), settings_, clock).ok());
    EXPECT_EQ(fetches_.load() - before, c.refetch ? 1 : 0) << base::FormatDuration(c.at);
  }
}

TEST_F(CertificateTest, UnusableFilesAreReplaced) {
  base::FakeTimeSource clock(issue_at_);
  ASSERT_TRUE(getCertificate(logger_, Fetcher(), settings_, clock).ok());
  std::string good = ReadFile(*settings_.CertPath);
  std::string key_only = good.substr(0, good.find("-----BEGIN CERTIFICATE-----"));
  std::string cert_only = good.substr(good.find("-----BEGIN CERTIFICATE-----"));
  for (const std::string& content : {key_only, good + "\n", cert_only, std::string("junk")}) {
    std::ofstream(*settings_.CertPath) << content;
    int before = fetches_.load();
    ASSERT_TRUE(getCertificate(logger_, Fetcher(), settings_, clock).ok());
    EXPECT_EQ(fetches_.load(), before + 1);
  }
  EXPECT_NE(logs_->str().find("error parsing certificate, fetching one"), std::string::npos);
}

// A cert_path that names no readable regular file of a sane size is a read
// failure (not a parse failure), and the fetched certificate's key is never
// left behind in the temporary file when the rename cannot replace the path.
TEST_F(CertificateTest, UnreadablePathsAreReadFailures) {
  base::FakeTimeSource clock(issue_at_);
  std::string dir = dir_ + "/a-directory";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string fifo = dir_ + "/a-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string large = dir_ + "/large.pem";
  std::ofstream(large) << std::string(kMaxCertificateFileBytes + 1, '-');
  struct Case {
    std::string path, reason;
  };
  for (const Case& c : {Case{dir, "read " + dir + ": Is a directory"}, Case{fifo, "open " + fifo + ": not a regular file"},
                        Case{large, "read " + large + ": larger than 1048576 bytes"}}) {
    logs_->clear();
    settings_.CertPath = c.path;
    int before = fetches_.load();
    ASSERT_TRUE(getCertificate(logger_, Fetcher(), settings_, clock).ok()) << c.path;
    EXPECT_EQ(fetches_.load(), before + 1);
    std::string log = logs_->str();
    EXPECT_NE(log.find("error reading certificate, fetching one"), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_EQ(log.find("error parsing certificate"), std::string::npos) << log;
    struct stat st;
    EXPECT_NE(lstat((c.path + ".tmp").c_str(), &st), 0) << "the key stays behind in " << c.path << ".tmp";
    if (c.path == dir) {
      EXPECT_NE(log.find("failed to rename new x509 certificate"), std::string::npos) << log;
    }
  }
}

// A write that fails part way (here a file-size limit, which the program
// turns into a failed write rather than the end of the process) leaves
// neither the key in the temporary file nor a damaged certificate file: the
// stored file stays as it was, and the fetched certificate is used all the
// same.
TEST_F(CertificateTest, AWriteFailingPartWayLeavesNoKeyBehind) {
  base::FakeTimeSource clock(issue_at_);
  ASSERT_TRUE(getCertificate(logger_, Fetcher(1), settings_, clock).ok());
  const std::string stored = ReadFile(*settings_.CertPath);
  const std::string tmp = *settings_.CertPath + ".tmp";
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // In the key block, at its end, and in the certificate.
  for (rlim_t limit : {rlim_t{200}, rlim_t{stored.find("-----BEGIN CERTIFICATE")}, rlim_t{stored.size() - 100}}) {
    SCOPED_TRACE(limit);
    logs_->clear();
    clock.Set(issue_at_ + 24h);  // past half of its day: a new one is fetched
    struct rlimit small = saved;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int before = fetches_.load();
    auto b = getCertificate(logger_, Fetcher(1), settings_, clock);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(fetches_.load(), before + 1);
    std::string log = logs_->str();
    EXPECT_NE(log.find("failed to persist new x509 certificate"), std::string::npos) << log;
    EXPECT_NE(log.find("write " + tmp + ": File too large"), std::string::npos) << log;
    struct stat st;
    EXPECT_NE(lstat(tmp.c_str(), &st), 0) << "the key stays behind in " << tmp;
    EXPECT_EQ(ReadFile(*settings_.CertPath), stored);
  }
  std::signal(SIGXFSZ, old_handler);
}

TEST_F(CertificateTest, FailuresAndMissingDirectory) {
  base::FakeTimeSource clock(issue_at_);
  fail_next_ = true;
  auto b = getCertificate(logger_, Fetcher(), settings_, clock);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "error fetching new x509 certificate: secrets service unavailable");
  // An empty answer holds no certificate.
  CertificateFetcher empty = [](const base::Context&, const CertificateRequest&) -> base::Result<std::string> {
    return std::string();
  };
  b = getCertificate(logger_, empty, settings_, clock);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message().rfind("error parsing pem cert bundle: ", 0), 0u);
  // A cert_path in a directory that does not exist: the certificate is used, not stored.
  settings_.CertPath = dir_ + "/missing/gateway.pem";
  b = getCertificate(logger_, Fetcher(), settings_, clock);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_NE(logs_->str().find("failed to persist new x509 certificate"), std::string::npos);
  EXPECT_NE(logs_->str().find("missing/gateway.pem.tmp"), std::string::npos);
  EXPECT_EQ(logs_->str().find("failed to rename"), std::string::npos);
  // No cert_path at all.
  settings_.CertPath.reset();
  ASSERT_TRUE(getCertificate(logger_, Fetcher(), settings_, clock).ok());
  EXPECT_NE(logs_->str().find("no cert_path specified in config, will not persist fetched certificate"),
            std::string::npos);
}

TEST_F(CertificateTest, RenewalWaitsHalfTheRemainderAndRetriesHourly) {
  auto clock = std::make_shared<base::FakeTimeSource>(issue_at_ + 24h * 44);
  auto first = getCertificate(logger_, Fetcher(90), settings_, *clock);
  ASSERT_TRUE(first.ok());
  auto tls = first->GetTLSConfig(certutil::TLSServer);
  auto holder = std::make_shared<tlsconfig::TLSCertHolder>(tls->Certificate);
  auto initial = holder->Load();
  CertificateRenewal renewal(logger_, Fetcher(90), settings_, *first, holder, clock);
  auto [stop, cancel] = base::WithCancel(base::Context());
  base::Error result = base::New("not returned");
  std::thread t([&, s = stop] { result = renewal.Execute(s); });

  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(clock->SleepLog().back(), 24h * 23);  // half of the 46 days left
  fail_next_ = true;
  int before = fetches_.load();
  issue_at_ = issue_at_ + 24h * 67;  // the next certificate starts when it is issued
  clock->Advance(24h * 23);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  while (clock->SleepLog().size() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clock->SleepLog().back(), 1h);
  EXPECT_EQ(fetches_.load(), before + 1);
  EXPECT_EQ(holder->Load(), initial);  // the old certificate keeps serving
  clock->Advance(1h);
  while (clock->SleepLog().size() < 3) std::this_thread::sleep_for(1ms);
  EXPECT_NE(holder->Load(), initial);  // the renewed certificate is published
  EXPECT_EQ(clock->SleepLog().back(), 24h * 45 - 30min);  // half of what is left of 90 days
  cancel();
  t.join();
  EXPECT_FALSE(result);
}

TEST_F(CertificateTest, ExpiredAtStartEndsRenewal) {
  auto clock = std::make_shared<base::FakeTimeSource>(issue_at_);
  auto first = getCertificate(logger_, Fetcher(1), settings_, *clock);
  ASSERT_TRUE(first.ok());
  clock->Set(issue_at_ + 48h);
  CertificateRenewal renewal(logger_, Fetcher(), settings_, *first, std::make_shared<tlsconfig::TLSCertHolder>(),
                             clock);
  EXPECT_EQ(renewal.Execute(base::Context()).Message(), "certificate is already expired, this should not be possible");
}

}  // namespace
}  // namespace internal
