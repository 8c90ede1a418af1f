#include "certutil/certutil.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <fstream>
#include <sstream>

#include "base/fmt.h"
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

// Begin lines that find no end line, or meet one that does not close them,
// are skipped as any text before a block is: the answer is that of a plain
// scan (prose that quotes begin lines before a bundle leaves the bundle
// whole; the last of many begin lines before an empty block gives an empty
// bundle), and the scan looks at each byte a few times at most, however
// many begin lines share one end line (certutil_pem_bench times it).
TEST_F(PKI, StrayBeginLines) {
  auto lines = [](const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
  };
  const std::string good = Read("leaf.key") + Read("leaf.pem");
  const std::string chain = Read("leaf.key") + Read("leaf.pem") + Read("ca.pem");
  const std::string prose = "a key starts with:\n-----BEGIN PRIVATE KEY-----\n";
  enum Want { kNoData, kEmpty, kKeyAndLeaf, kKeyLeafAndCA };
  struct Case {
    std::string name;
    std::function<std::string(int)> pem;  // the text for a scale
    Want want;
  };
  const Case cases[] = {
      {"begin lines only", [&](int n) { return lines("-----BEGIN A-----\n", n); }, kNoData},
      {"begin lines, then another end",
       [&](int n) { return lines("-----BEGIN A-----\n", n) + "-----END B-----\n"; }, kNoData},
      {"begin lines, the last closed by an empty block",
       [&](int n) { return lines("-----BEGIN A=-----\n", n) + "-----END A=-----\n"; }, kEmpty},
      {"begin lines before a bundle", [&](int n) { return lines("-----BEGIN A-----\n", n) + good; }, kKeyAndLeaf},
      {"prose quoting begin lines before a bundle", [&](int n) { return lines(prose, n) + chain; }, kKeyLeafAndCA},
      {"begin lines with headers before a bundle",
       [&](int n) { return lines("-----BEGIN PRIVATE KEY-----\nk: v\n\n", n) + chain; }, kKeyLeafAndCA},
      {"headers before a bundle", [&](int n) { return "-----BEGIN A-----\n" + lines("k: v\n", n) + "\n" + good; },
       kKeyAndLeaf},
      {"a begin line in a type line", [&](int n) { return lines("-----BEGIN -----BEGIN x-----\n", n) + good; },
       kKeyAndLeaf},
      {"prose quoting end lines between blocks",
       [&](int n) { return Read("leaf.key") + lines("-----BEGIN A-----\nends with\n-----END B-----\n", n) +
                           Read("leaf.pem"); },
       kKeyAndLeaf},
  };
  for (const auto& c : cases) {
    uint64_t work[2];
    size_t size[2];
    for (int scale : {1, 2}) {
      for (int n : {25, 5000 * scale}) {
        std::string pem = c.pem(n);
        uint64_t before = PEMScanWork();
        auto b = ParsePEMBundle(pem);
        uint64_t spent = PEMScanWork() - before;
        if (n != 25) {
          work[scale - 1] = spent;
          size[scale - 1] = pem.size();
        }
        std::string what = c.name + " x" + std::to_string(n);
        if (c.want == kNoData) {
          EXPECT_FALSE(b.ok()) << what;
          if (!b.ok()) {
            EXPECT_EQ(b.error().Message(), "no data found in PEM block") << what;
          }
          continue;
        }
        EXPECT_TRUE(b.ok()) << what << ": " << b.error().Message();
        if (!b.ok()) continue;
        if (c.want == kEmpty) {
          EXPECT_FALSE(b->Certificate) << what;
          EXPECT_FALSE(b->PrivateKey) << what;
          continue;
        }
        EXPECT_TRUE(b->Certificate) << what;
        EXPECT_EQ(b->PrivateKeyType, kECPrivateKey) << what;
        EXPECT_EQ(b->CAChain.size(), c.want == kKeyLeafAndCA ? 1u : 0u) << what;
      }
    }
    // A few looks at each byte, at either size: twice the text costs about
    // twice the work.
    for (int i : {0, 1}) EXPECT_LE(work[i], 6 * size[i] + 4096) << c.name << " at " << size[i] << " bytes";
    EXPECT_LE(work[1], 2 * work[0] + 4096) << c.name;
  }
}

// The plain scan, one candidate after another, each read to its end line.
bool PlainDecode(std::string_view data, PEMBlock* p, std::string_view* rest_out) {
  auto line_of = [](std::string_view d) {
    size_t i = d.find('\n');
    std::string_view line = i == std::string_view::npos ? d : d.substr(0, i);
    std::string_view rest = i == std::string_view::npos ? std::string_view() : d.substr(i + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    return std::pair{line, rest};
  };
  auto starts = [](std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; };
  auto ends = [](std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
  };
  std::string_view rest = data;
  for (;;) {
    if (starts(rest, "-----BEGIN ")) {
      rest = rest.substr(11);
    } else if (size_t i = rest.find("\n-----BEGIN "); i != std::string_view::npos) {
      rest = rest.substr(i + 12);
    } else {
      return false;
    }
    auto [type_line, after_type] = line_of(rest);
    rest = after_type;
    if (!ends(type_line, "-----")) continue;
    type_line.remove_suffix(5);
    PEMBlock b;
    b.Type = std::string(type_line);
    for (;;) {
      if (rest.empty()) return false;
      auto [line, next] = line_of(rest);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      b.Headers.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                             std::string(base::TrimSpace(line.substr(colon + 1))));
      rest = next;
    }
    size_t end_index, trailer_index;
    if (b.Headers.empty() && starts(rest, "-----END ")) {
      end_index = 0;
      trailer_index = 9;
    } else {
      end_index = rest.find("\n-----END ");
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + 10;
    }
    std::string_view trailer = rest.substr(trailer_index);
    size_t trailer_len = type_line.size() + 5;
    if (trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!starts(trailer, type_line) || !ends(trailer, "-----")) continue;
    if (!line_of(rest_of_end_line).first.empty()) continue;
    std::string b64;
    for (char ch : rest.substr(0, end_index))
      if (ch != ' ' && ch != '\t') b64.push_back(ch);
    if (!base::Base64DecodeStd(b64, &b.Bytes)) continue;
    *p = std::move(b);
    *rest_out = line_of(rest.substr(end_index + 9)).second;
    return true;
  }
}

// On texts made of the pieces PEM is made of (begin and end lines of a few
// types, headers, base64 and other lines, stray dashes, line ends of both
// kinds), the scan finds what the plain scan finds: the same block, the
// same rest.
TEST(PEMScan, FindsWhatAPlainScanFinds) {
  const std::vector<std::string> pieces = {
      "-----BEGIN A-----\n", "-----BEGIN B-----\n", "-----BEGIN A=-----\n", "-----BEGIN A:B-----\n",
      "-----BEGIN A-----",   "-----END A-----\n",   "-----END B-----\n",    "-----END A=-----\n",
      "-----END A----- \r\n", "-----END A-----x\n", "-----END A:B-----\n",  "-----END A-----",
      "k: v\n",              "Proc-Type: 4\n",      "Zm9v\n",               "Zm9vYg==\n",
      "Zm9v!\n",             "QUJD\r\n",            "\n",                   "\r\n",
      " \t\n",               "prose\n",             "-----BEGIN ",          "-----END ",
      "A-----",              "--",                  "\n-----",              "Zm9",
      "=",                   "x-----BEGIN A-----\n", "\t-----END A-----\n",  "-----BEGIN  A-----\n"};
  std::mt19937 rng(72);
  int found = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    PEMBlock got, want;
    std::string_view got_rest, want_rest;
    bool got_ok = DecodePEM(text, &got, &got_rest);
    bool want_ok = PlainDecode(text, &want, &want_rest);
    ASSERT_EQ(got_ok, want_ok) << base::Quote(text);
    if (!got_ok) continue;
    ++found;
    EXPECT_EQ(got.Type, want.Type) << base::Quote(text);
    EXPECT_EQ(got.Headers, want.Headers) << base::Quote(text);
    EXPECT_EQ(got.Bytes, want.Bytes) << base::Quote(text);
    EXPECT_EQ(got_rest.size(), want_rest.size()) << base::Quote(text);  // both end the text
  }
  EXPECT_GT(found, 1000);  // the pieces make blocks often enough to compare them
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
