#include "certutil/certutil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace certutil {
namespace {

class PKI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testing::TempDir() + "/certutil-pki-" + std::to_string(::getpid()));
    std::string cmd = "rm -rf " + *dir_ + " && mkdir -p " + *dir_ + " && " + TRESK_SOURCE_DIR +
                      "/src/certutil/testdata/make-pki.sh " + *dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Read(const std::string& name) {
    std::ifstream f(*dir_ + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static std::string Key(const std::string& name) {
    // The content of a key file as DER, whatever its block type.
    PEMBlock b;
    std::string_view rest;
    std::string text = Read(name);
    EXPECT_TRUE(DecodePEM(text, &b, &rest));
    return b.Bytes;
  }
  static std::string* dir_;
};
std::string* PKI::dir_ = nullptr;

TEST_F(PKI, ParsesKeyAndChainInAnyBlockType) {
  // A SEC 1 key under the "PRIVATE KEY" block type is taken by its content.
  std::string bundle = EncodePEM("PRIVATE KEY", Key("leaf-sec1.key")) + Read("leaf.pem") + Read("ca.pem");
  auto b = ParsePEMBundle(bundle);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->PrivateKeyType, "ec");
  EXPECT_EQ(b->PrivateKeyFormat, "EC PRIVATE KEY");
  ASSERT_EQ(b->CAChain.size(), 1u);
  auto tls = b->GetTLSConfig(TLSServer);
  ASSERT_TRUE(tls.ok()) << tls.error().Message();
  EXPECT_EQ(tls->ClientCAs.size(), 1u);
  EXPECT_EQ(tls->ClientAuth, tlsconfig::ClientAuth::VerifyClientCertIfGiven);
  EXPECT_EQ(tls->MinVersion, TLS1_2_VERSION);
  ASSERT_TRUE(tls->Certificate);
  EXPECT_EQ(tls->Certificate->Chain.size(), 1u);
  // PKCS #8 key.
  b = ParsePEMBundle(Read("leaf.key") + Read("leaf.pem"));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->PrivateKeyFormat, "PRIVATE KEY");
  EXPECT_EQ(b->PrivateKeyType, "ec");
  // Without a chain: no client CAs, no client certificates asked for.
  tls = b->GetTLSConfig(TLSServer);
  ASSERT_TRUE(tls.ok());
  EXPECT_TRUE(tls->ClientCAs.empty());
  EXPECT_EQ(tls->ClientAuth, tlsconfig::ClientAuth::NoClientCert);
}

TEST_F(PKI, BundleFailures) {
  struct Case {
    std::string pem;
    std::string want;
  };
  const Case cases[] = {
      {"", "empty pem bundle"},
      {Read("leaf.pem") + "\n", "no data found in PEM block"},
      {"garbage", "no data found in PEM block"},
      {EncodePEM("EC PRIVATE KEY", Key("leaf-sec1.key")) + EncodePEM("EC PRIVATE KEY", Key("leaf-sec1.key")),
       "more than one private key given; provide only one private key in the bundle"},
      {EncodePEM("EC PRIVATE KEY", Key("leaf-sec1.key")) + Read("leaf.key"),
       "More than one private key given; provide only one private key in the bundle"},
      {Read("other.key") + Read("leaf.pem"),
       "verification of parsed bundle failed: public key of certificate does not match private key"},
      {Read("notca.pem") + Read("leaf.pem"),
       "verification of parsed bundle failed: certificate 1 of certificate chain is not a certificate authority"},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "Encrypted private key given; provide only decrypted private key in the bundle"},
  };
  for (const auto& c : cases) {
    auto b = ParsePEMBundle(c.pem);
    ASSERT_FALSE(b.ok()) << c.want;
    EXPECT_EQ(b.error().Message(), c.want);
    EXPECT_TRUE(base::As<errutil::UserError>(b.error()));
  }
  // Order CA, key, leaf: the CA becomes the leaf and the key does not match it.
  auto b = ParsePEMBundle(Read("ca.pem") + Read("leaf.key") + Read("leaf.pem"));
  ASSERT_FALSE(b.ok());
  // A chain whose issuer does not match by key identifier.
  b = ParsePEMBundle(Read("leaf.pem") + Read("other.pem"));
  ASSERT_FALSE(b.ok());
}

// Begin lines that find no end line, or all meet one that does not close
// them, are skipped as any text before a block is; the answer is the same
// as for a sound scan, in a single pass (certutil_pem_bench times it).
TEST_F(PKI, StrayBeginLines) {
  auto lines = [](const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
  };
  const std::string good = Read("leaf.key") + Read("leaf.pem");
  struct Case {
    std::string name, pem;
    bool ok;
  };
  const Case cases[] = {
      {"begin lines only", lines("-----BEGIN A-----\n", 5000), false},
      {"begin lines, then another end", lines("-----BEGIN A-----\n", 5000) + "-----END B-----\n", false},
      {"begin lines failing to decode at one end", lines("-----BEGIN A=-----\n", 5000) + "-----END A=-----\n", false},
      {"begin lines before a bundle", lines("-----BEGIN A-----\n", 5000) + good, true},
      {"headers before a bundle", "-----BEGIN A-----\n" + lines("k: v\n", 5000) + "\n" + good, true},
      {"a begin line in a type line", "-----BEGIN -----BEGIN x-----\n" + good, true},
  };
  for (const auto& c : cases) {
    auto b = ParsePEMBundle(c.pem);
    EXPECT_EQ(b.ok(), c.ok) << c.name << ": " << (b.ok() ? "" : b.error().Message());
    if (b.ok()) {
      EXPECT_TRUE(b->Certificate) << c.name;
      EXPECT_EQ(b->PrivateKeyType, kECPrivateKey) << c.name;
    } else {
      EXPECT_EQ(b.error().Message(), "no data found in PEM block") << c.name;
    }
  }
}

TEST_F(PKI, KeyGenerationRulesAndRoundTrips) {
  ParsedCSRBundle csr;
  auto err = generatePrivateKey("rsa", 1024, &csr);
  EXPECT_EQ(err.Message(), "insecure bit length for RSA private key: 1024");
  EXPECT_TRUE(base::As<errutil::InternalError>(err));
  err = generatePrivateKey("ec", 255, &csr);
  EXPECT_EQ(err.Message(), "unsupported bit length for EC key: 255");
  EXPECT_TRUE(base::As<errutil::UserError>(err));
  EXPECT_EQ(generatePrivateKey("dsa", 0, &csr).Message(), "unknown key type: dsa");
  for (auto [type, bits, block] : {std::tuple{"ec", 256, "EC PRIVATE KEY"}, std::tuple{"ed25519", 0, "PRIVATE KEY"},
                                   std::tuple{"rsa", 2048, "RSA PRIVATE KEY"}}) {
    ParsedCSRBundle k;
    ASSERT_FALSE(generatePrivateKey(type, bits, &k));
    EXPECT_EQ(k.PrivateKeyType, type);
    auto text = k.ToCSRBundle();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->PrivateKey.rfind(std::string("-----BEGIN ") + block + "-----", 0), 0u);
    auto back = ToParsedCSRBundle(*text);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->PrivateKeyBytes, k.PrivateKeyBytes);
    auto eq = ComparePublicKeys(back->PrivateKey, k.PrivateKey);
    ASSERT_TRUE(eq.ok());
    EXPECT_TRUE(*eq);
  }
  ParsedCSRBundle ec, ed;
  ASSERT_FALSE(generatePrivateKey("ec", 256, &ec));
  ASSERT_FALSE(generatePrivateKey("ed25519", 0, &ed));
  EXPECT_EQ(ComparePublicKeys(ec.PrivateKey, ed.PrivateKey).error().Message(),
            "key types do not match: *ecdsa.PublicKey and ed25519.PublicKey");
  EXPECT_EQ(GetHexFormatted(std::string("\x0a\xff", 2), ":"), "0a:ff");
  EXPECT_EQ(GetHexFormatted("", ":"), "");
}

TEST_F(PKI, CertBundleTextForm) {
  auto b = ParsePEMBundle(EncodePEM("PRIVATE KEY", Key("leaf-sec1.key")) + Read("leaf.pem") + Read("ca.pem"));
  ASSERT_TRUE(b.ok());
  CertBundle t = b->ToCertBundle();
  EXPECT_EQ(t.PrivateKeyType, "ec");
  EXPECT_EQ(t.PrivateKey.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  EXPECT_NE(t.Certificate.back(), '\n');
  ASSERT_EQ(t.CAChain.size(), 1u);
  EXPECT_FALSE(t.SerialNumber.empty());
  EXPECT_NE(t.SerialNumber.find(':'), std::string::npos);
  // The text form parses back to the same leaf.
  auto again = ParsePEMBundle(t.Certificate + "\n" + t.PrivateKey + "\n");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->CertificateBytes, b->CertificateBytes);
}

}  // namespace
}  // namespace certutil
