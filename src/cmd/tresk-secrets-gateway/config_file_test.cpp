// The run command's configuration file: the program is run with files in
// both syntaxes, and the same files are decoded into the configuration
// record directly to compare what each yields.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/config.h"
#include "resourcename/resourcename.h"

#include "cmd/tresk-secrets-gateway/program_runner.h"

namespace {

using programtest::Binary;
using programtest::Exec;
using programtest::Result;

// Checks the decoding of configuration files from two sides: in process through DecodeConfigFile,
// where the typed fields can be compared, and through the program itself, where exit status,
// stderr and peak memory are what the tests look at. The fixture gives every test its own
// temporary directory, which Write fills and TearDown removes. Runs whose file is accepted still
// end with status 1, because the credential file they name does not exist; the error text tells
// them from refused files. The README test needs no fixture: it reads the source tree and uses
// Dump to flatten a record into comparable lines.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/gwconfig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a reader gets its path.
    std::ofstream(p) << content;
    return p;
  }
  // The error text the run logs for a file it could not read.
  static std::string LoggedError(const Result& r) {
    // The result runs from the field to the end of stderr, not just to its closing quote. Without
    // such a field it is empty, so a search for an expected piece in it fails.
    auto at = r.err.find("error=\"");
    return at == std::string::npos ? "" : r.err.substr(at);
  }
  std::string dir_;
};

// Here metadata is an argument holding a map, while meta_config is a block; RefusedFiles has the
// case of metadata written as a block. The text sets neither auth_url nor zarvo_address, so the
// test can see what the merge does with them.
const char* kNative = R"(
gateway {
  log_level = "debug"
  cert_path = "/var/lib/gw/cert.pem"
  http_port = 8080
  metadata = {
    team = "payments"
    "env-name" = "prod"
  }
  meta_config {
    use_hostname = true
  }
}

cloud {
  cred_file     = "/nonexistent/creds.json"
  resource_name = "secrets/project/p1/gateway-pool/g1"
  api_address   = "api.example:443"
}
)";

// In JSON the map and the block are both plain objects, so the decoder has to tell them apart by
// what it expects under each name.
const char* kJSON = R"({
  "gateway": {
    "log_level": "debug",
    "cert_path": "/var/lib/gw/cert.pem",
    "http_port": 8080,
    "metadata": {"team": "payments", "env-name": "prod"},
    "meta_config": {"use_hostname": true}
  },
  "cloud": {
    "cred_file": "/nonexistent/creds.json",
    "resource_name": "secrets/project/p1/gateway-pool/g1",
    "api_address": "api.example:443"
  }
})";

TEST_F(ConfigFile, NativeAndJSONGiveTheSameConfiguration) {
  std::vector<internal::Config> got;
  // The upper-case suffix of gw.JSON is deliberate: the syntax is chosen by suffix, and its letter
  // case must not matter.
  for (const auto& [name, text] : {std::pair{"gw.zeft", kNative}, std::pair{"gw.JSON", kJSON}}) {
    internal::Config cfg;
    // Set before decoding and compared afterwards, to show that decoding and merging keep a part
    // of the record that the file does not mention.
    cfg.Generated.GatewayID = "id";
    base::Error err = internal::DecodeConfigFile(Write(name, text), &cfg);
    ASSERT_FALSE(err) << name << ": " << err.Message();
    // Defaults come after the decode, so the values checked below must survive them.
    internal::ApplyGatewayDefaults(cfg);
    internal::RunFlags flags;
    flags.authURL = "https://auth.example";
    // The environment is passed in as a lookup function, so variables set on the machine running
    // the test do not come in through it.
    internal::MergeCloud(cfg, flags,
                         [](const std::string& k) -> std::optional<std::string> {
                           // The file says api.example:443, so the differing host shows which
                           // source won. Other keys are reported as unset, which leaves the file's
                           // credential path and resource name in place.
                           if (k == "QORV_API_ADDRESS") return std::string("env.example:443");
                           return std::nullopt;
                         });
    got.push_back(cfg);
  }
  for (const auto& cfg : got) {
    ASSERT_TRUE(cfg.Gateway && cfg.Cloud);
    EXPECT_EQ(cfg.Generated.GatewayID, "id");
    EXPECT_EQ(cfg.Gateway->LogLevel, "debug");
    EXPECT_EQ(cfg.Gateway->CertPath, "/var/lib/gw/cert.pem");
    EXPECT_EQ(cfg.Gateway->HttpPort, 8080);
    EXPECT_EQ(cfg.Gateway->Metadata,
              (std::map<std::string, std::string>{{"team", "payments"}, {"env-name", "prod"}}));
    ASSERT_TRUE(cfg.Gateway->MetaConfig);
    EXPECT_EQ(cfg.Gateway->MetaConfig->IncludeHostname, true);
    EXPECT_EQ(cfg.Cloud->CredFile, "/nonexistent/creds.json");
    EXPECT_EQ(cfg.Cloud->ResourceName, "secrets/project/p1/gateway-pool/g1");
    EXPECT_EQ(cfg.Cloud->APIAddress, "env.example:443");  // environment over file
    EXPECT_EQ(cfg.Cloud->AuthURL, "https://auth.example");  // flag
    // Neither file, flag nor environment gives this address; after the merge it compares equal to
    // an empty string.
    EXPECT_EQ(cfg.Cloud->ZARVOAddress, "");
  }

  // The program reads both files alike: it gets as far as the credential
  // file named in them.
  for (const auto& [name, text] : {std::pair{"run.zeft", kNative}, std::pair{"run.json", kJSON}}) {
    Result r = Exec({"run", "--config-file", Write(name, text)});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("exiting with error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/nonexistent/creds.json"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("error reading config file"), std::string::npos) << r.err;
  }
}

TEST_F(ConfigFile, RefusedFiles) {
  struct Case {
    std::string name, content;
    std::vector<std::string> want;  // pieces of the logged error, PATH for the path
  };
  // Quotes in the expected pieces carry a backslash because the log escapes them inside its quoted
  // error field. Positions read line,start-end with the end column exclusive: log_levle starts at
  // column 3 and has 9 characters, hence 2,3-12; 8080.5 starts at column 15 and has 6, hence
  // 2,15-21.
  const Case cases[] = {
      {"c.yaml", "gateway: {}\n",
       {"<nil>: Unsupported file format; Cannot read from PATH: unrecognized file format suffix \\\".yaml\\\"."}},
      {"", "", {"<nil>: Configuration file not found; The configuration file PATH does not exist."}},
      {"typo.zeft", "gateway {\n  log_levle = \"debug\"\n}\n",
       {"PATH:2,3-12: Unsupported argument; An argument named \\\"log_levle\\\" is not expected here. Did you mean "
        "\\\"log_level\\\"?"}},
      {"two.zeft", "gateway {\n}\ngateway {\n}\n",
       {"PATH:3,1-8: Duplicate gateway block; Only one gateway block is allowed. Another was defined at PATH:1,1-8."}},
      {"cloud.zeft", "cloud = 1\n",
       {"PATH:1,1-6: Unsupported argument; An argument named \\\"cloud\\\" is not expected here. Did you mean to "
        "define a block of type \\\"cloud\\\"?"}},
      {"meta.zeft", "gateway {\n  metadata {}\n}\n",
       {"PATH:2,3-11: Unsupported block type; Blocks of type \\\"metadata\\\" are not expected here. Did you mean to "
        "define argument \\\"metadata\\\"? If so, use the equals sign to assign it a value."}},
      {"frac.zeft", "gateway {\n  http_port = 8080.5\n}\n",
       {"PATH:2,15-21: Unsuitable value type; Unsuitable value: value must be a whole number, between "
        "-9223372036854775808 and 9223372036854775807"}},
      {"frac.json", "{\"gateway\": {\"http_port\": 8080.5}}", {"Unsuitable value type"}},
      {"syntax.json", "{\"gateway\": {\"http_port\": tru}}",
       {"Invalid JSON keyword", "Did you mean \\\"true\\\"?"}},
  };
  for (const auto& c : cases) {
    // The case with an empty name writes nothing and passes a path at which no file exists.
    std::string path = c.name.empty() ? dir_ + "/missing.zeft" : Write(c.name, c.content);
    Result r = Exec({"run", "--config-file", path});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find("error reading config file"), std::string::npos) << c.name << ": " << r.err;
    std::string logged = LoggedError(r);
    // Taken by value, since the placeholders are replaced in the piece itself while the table is
    // const.
    for (std::string piece : c.want) {
      // A loop because a piece can name the path more than once: the duplicate block message gives
      // both the second block's position and the first one's.
      for (size_t at; (at = piece.find("PATH")) != std::string::npos;) piece.replace(at, 4, path);
      EXPECT_NE(logged.find(piece), std::string::npos) << c.name << ":\n" << logged << "\nwant: " << piece;
    }
  }
}

TEST_F(ConfigFile, QuotedPortInJSONIsANumber) {
  internal::Config cfg;
  ASSERT_FALSE(internal::DecodeConfigFile(Write("p.json", R"({"gateway": {"http_port": "80"}})"), &cfg));
  ASSERT_TRUE(cfg.Gateway);
  EXPECT_EQ(cfg.Gateway->HttpPort, 80);
}

TEST_F(ConfigFile, FailedDecodeLeavesTheRecordAlone) {
  internal::Config cfg;
  cfg.Gateway = internal::ConfigGateway{};
  cfg.Gateway->LogLevel = "info";
  // The valid log_level stands before the bad http_port, so a decoder that stored values as it
  // went would already have replaced "info" with "debug" when it failed.
  base::Error err =
      internal::DecodeConfigFile(Write("bad.zeft", "gateway {\n  log_level = \"debug\"\n  http_port = [1]\n}\n"), &cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(cfg.Gateway->LogLevel, "info");
  EXPECT_FALSE(cfg.Gateway->HttpPort);
}

// What a file computes stays counted, whichever attributes hold it: seven
// attributes, each a text of 30 MB computed from 5 KB (a long literal
// repeated 80 x 80 times), would be 210 MB of record from a 37 KB file. The
// program refuses the file with the one diagnostic of the decode's memory
// limit, within 256 MB, and so it does with texts twice as long; one such
// text alone is read.
TEST_F(ConfigFile, ComputedTextsAreCountedTogether) {
  auto computed = [](int repeats) {
    std::string e = "[\"" + std::string(4700, 'a') + "\"]";
    // Each pass wraps the previous one-element list in a for expression whose text repeats x n
    // times. The first turns 4700 characters into 376,000; the second makes 30,080,000 of them
    // with 80 repeats, or 60,160,000 with 160. The source grows by only four characters per
    // repeat.
    for (int n : {80, repeats}) {
      std::string parts;
      for (int i = 0; i < n; i++) parts += "${x}";
      e = "[for x in " + e + " : \"" + parts + "\"]";
    }
    // The list still has a single element after both passes; the index takes the text out of it,
    // as the attributes expect a string.
    return e + "[0]";
  };
  // The attributes named hold a computed text; the others are written out.
  auto file = [&](int repeats, const std::vector<std::string>& gateway, const std::vector<std::string>& cloud,
                  const std::string& written = "") {
    std::string src = "gateway {\n";
    for (const auto& a : gateway) src += "  " + a + " = " + computed(repeats) + "\n";
    src += "}\n\ncloud {\n" + written;
    for (const auto& a : cloud) src += "  " + a + " = " + computed(repeats) + "\n";
    return src + "}\n";
  };
  // The seven attributes are spread over both blocks, so a count kept per block would see at most
  // five texts, about 150 MB of the 210 MB.
  const std::vector<std::string> gateway = {"log_level", "cert_path"};
  const std::vector<std::string> cloud = {"cred_file", "resource_name", "api_address", "auth_url", "zarvo_address"};
  for (int repeats : {80, 160}) {
    const std::string src = file(repeats, gateway, cloud);
    // Keeps the source small, so that the size at stake is that of the computed texts: the file
    // has 37,790 bytes with 80 repeats and 40,030 with 160, against a bound of 40,960. Longer
    // literals or more attributes would soon pass it.
    ASSERT_LT(src.size(), 40u << 10);
    Result r = Exec({"run", "--config-file", Write("seven.zeft", src)});
    EXPECT_EQ(r.status, 1) << repeats;
    // Failure messages show just the first 400 characters, as stderr could be very long if it
    // carried a computed text.
    EXPECT_NE(r.err.find("error reading config file"), std::string::npos) << repeats << ": " << r.err.substr(0, 400);
    EXPECT_NE(LoggedError(r).find("Configuration too large"), std::string::npos) << repeats << ": "
                                                                                 << r.err.substr(0, 400);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // sanitizers keep their own allocator
    // With 160 repeats the texts would come to about 421 MB, so the decode has to stop before it
    // holds them all.
    EXPECT_LT(r.peakBytes, int64_t{256} << 20) << repeats;
#endif
  }
  // The cloud values are written out literally, so the run can go on to the credential file, whose
  // path in the error proves that the 30 MB text was accepted.
  Result one = Exec({"run", "--config-file",
                     Write("one.zeft", file(80, {"cert_path"}, {},
                                            "  cred_file = \"/nonexistent/creds.json\"\n"
                                            "  resource_name = \"secrets/project/p1/gateway-pool/g1\"\n"))});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.err.find("error reading config file"), std::string::npos) << one.err.substr(0, 400);
  EXPECT_NE(one.err.find("/nonexistent/creds.json"), std::string::npos) << one.err.substr(0, 400);
}

// The example files of the repository give the values the README lists under
// each of them ("<!-- example: <files> -->" and the indented lines after it).
std::vector<std::string> Dump(const internal::Config& cfg) {
  std::vector<std::string> out;
  // An unset field gives no line at all, while a set but empty one gives a line with empty quotes,
  // so the comparison tells the two apart.
  auto str = [&](const std::string& key, const std::optional<std::string>& v) {
    if (v) out.push_back(key + " = \"" + *v + "\"");
  };
  if (cfg.Gateway) {
    const internal::ConfigGateway& g = *cfg.Gateway;
    str("gateway.log_level", g.LogLevel);
    str("gateway.cert_path", g.CertPath);
    if (g.HttpPort) out.push_back("gateway.http_port = " + std::to_string(*g.HttpPort));
    if (g.Metadata)
      for (const auto& [k, v] : *g.Metadata) out.push_back("gateway.metadata." + k + " = \"" + v + "\"");
    // Both the block and the value inside it may be absent. An explicit false is printed, unlike
    // an unset value. The line uses the file's key, use_hostname, not the field's name.
    if (g.MetaConfig && g.MetaConfig->IncludeHostname)
      out.push_back(std::string("gateway.meta_config.use_hostname = ") +
                    (*g.MetaConfig->IncludeHostname ? "true" : "false"));
  }
  if (cfg.Cloud) {
    const internal::ConfigCloud& c = *cfg.Cloud;
    str("cloud.cred_file", c.CredFile);
    str("cloud.resource_name", c.ResourceName);
    str("cloud.api_address", c.APIAddress);
    str("cloud.auth_url", c.AuthURL);
    str("cloud.zarvo_address", c.ZARVOAddress);
  }
  // The order of the lines carries no meaning; the README's lines are sorted the same way before
  // they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExampleFiles, GiveWhatTheReadmeSays) {
  const std::string root = TRESK_SOURCE_DIR;
  std::ifstream in(root + "/README.md");
  ASSERT_TRUE(in) << "README.md";
  const std::string marker = "<!-- example: ";
  std::string line;
  int examples = 0;
  std::vector<std::string> files;
  std::vector<std::string> want;
  // Compares each pending file with the one listing they share, then clears both lists. With no
  // file pending it compares nothing, so it can be called at each marker, at the end of a listing
  // and at the end of the README.
  auto check = [&] {
    for (const std::string& f : files) {
      internal::Config cfg;
      base::Error err = internal::DecodeConfigFile(root + "/" + f, &cfg);
      ASSERT_FALSE(err) << f << ": " << err.Message();
      std::vector<std::string> sorted = want;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(Dump(cfg), sorted) << f;
      ++examples;
    }
    files.clear();
    want.clear();
  };
  bool in_block = false;
  while (std::getline(in, line)) {
    if (line.rfind(marker, 0) == 0) {
      // Settles the previous marker's files first, in case its listing has not been closed by
      // another line.
      check();
      std::string list = line.substr(marker.size());
      // Keeps what stands before the closing of the comment; the names in it are separated by
      // blanks, so two files can share a listing.
      list = list.substr(0, list.find(" -->"));
      std::istringstream names(list);
      for (std::string f; names >> f;) files.push_back(f);
      in_block = true;
      continue;
    }
    if (!in_block) continue;
    if (line.rfind("    ", 0) == 0) {
      want.push_back(line.substr(4));
    } else if (!want.empty()) {
      // Reached only once a listing has begun. Blank or other unindented lines between the marker
      // and its first indented line leave want empty and are passed over.
      in_block = false;
      check();
    }
  }
  // A listing that runs to the end of the README has no later line to close it.
  check();
  // Counts files, not markers. Without a fixed number the test would pass if no marker were
  // recognised; it has to change when an example is added or removed.
  EXPECT_EQ(examples, 3) << "every example file is listed under a README marker";
  // Every resource name the examples and the README give is one the gateway
  // takes: its project id is a UUID.
  std::vector<std::string> names;
  for (const char* f : {"examples/gateway.zeft", "examples/gateway.json", "examples/templated.zeft"}) {
    internal::Config cfg;
    ASSERT_FALSE(internal::DecodeConfigFile(root + "/" + f, &cfg)) << f;
    ASSERT_TRUE(cfg.Cloud && cfg.Cloud->ResourceName) << f;
    names.push_back(*cfg.Cloud->ResourceName);
  }
  // Opened anew because the first stream has been read to its end.
  std::ifstream whole(root + "/README.md");
  std::stringstream readme;
  readme << whole.rdbuf();
  const std::string text = readme.str();
  // Each "secrets/project/..." up to a blank or quote; "<project-id>" is a placeholder.
  size_t in_readme = 0;
  const std::string prefix = "secrets/project/";
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    // If no stop character follows, end is npos and the substr below takes the rest of the text.
    size_t end = text.find_first_of(" \t\n`\"'<>|()", at + prefix.size());
    // The stop set contains "<", so a name that continues with the placeholder ends right after
    // the prefix and is skipped.
    if (end == at + prefix.size()) continue;
    names.push_back(text.substr(at, end - at));
    ++in_readme;
  }
  // Guards against a search that finds nothing, which would leave only the example files' names to
  // be checked.
  EXPECT_GE(in_readme, 3u) << "the README gives example resource names";
  for (const auto& n : names) {
    auto link = resourcename::ToLink(n, "2f9a1c4e-7b3d-4e8a-9c21-5d6e7f809a1b");
    ASSERT_TRUE(link.ok()) << n << ": " << link.error().Message();
    EXPECT_EQ(link->type(), "quillmarn.secrets.gateway-pool") << n;
  }
  // The program takes them as they are: it gets as far as the credentials.
  for (const char* f : {"examples/gateway.json", "examples/templated.zeft"}) {
    // The flag puts a path known to be missing in place of the example's own credential file, so
    // the expected error does not depend on what the example names.
    Result r = Exec({"run", "--config-file", root + "/" + f, "--cloud-cred-file", "/nonexistent/creds.json"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("error reading config file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/nonexistent/creds.json"), std::string::npos) << r.err;
  }
}

}  // namespace
