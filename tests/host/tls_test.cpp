// HTTPS of vorn-webapi serve: its default TLS profile as a scanner
// (testssl.sh) sees it from outside, and --tls-priorities, which replaces
// that profile.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "serve_fixture.h"

namespace {

using namespace vorn::test;

struct Finding {
  std::string severity;
  std::string text;
};

// Runs testssl.sh's protocol, cipher-category, each-cipher and
// vulnerability checks against 127.0.0.1:port; its findings by id.
std::map<std::string, Finding> Scan(int port) {
  const std::string json = vorn::test::MakeTempDir() + "/scan.json";
  const vorn::test::RunResult run =
      vorn::test::Run({"/usr/bin/testssl", "--quiet", "--color", "0", "--warnings", "off", "--nodns", "none",
                    "--protocols", "--std", "--each-cipher", "--vulnerable", "--jsonfile", json,
                    "127.0.0.1:" + std::to_string(port)});
  std::map<std::string, Finding> findings;
  const Json::Value all = vorn::test::ParseJson(vorn::test::ReadFile(json));
  for (const Json::Value& f : all) findings[f["id"].asString()] = {f["severity"].asString(), f["finding"].asString()};
  EXPECT_EQ(findings.count("scanTime"), 1u) << "the scan did not finish:\n" << run.out << run.err;
  return findings;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A suite named as IANA names it is an AEAD cipher with an ephemeral key
// exchange: every TLS 1.3 suite but the CCM_8 ones, or (EC)DHE with GCM or
// ChaCha20-Poly1305.
bool IsForwardSecretAead(const std::string& iana) {
  if (StartsWith(iana, "TLS_AES_") || StartsWith(iana, "TLS_CHACHA20_")) return iana.find("CCM_8") == std::string::npos;
  const bool ephemeral = StartsWith(iana, "TLS_ECDHE_") || StartsWith(iana, "TLS_DHE_");
  const bool aead = iana.find("_GCM_") != std::string::npos || iana.find("_CHACHA20_POLY1305") != std::string::npos;
  return ephemeral && aead;
}

TEST(TlsProfile, ScannerFindsNoDeprecatedProtocolNoWeakSuiteAndNothingVulnerable) {
  const TlsFiles tls = MakeSelfSignedCertificate(vorn::test::MakeTempDir());
  Server server({"--workers", "1", "--tls-cert", tls.cert, "--tls-key", tls.key});
  ASSERT_TRUE(server.running()) << server.err();
  const std::map<std::string, Finding> findings = Scan(server.port());

  // Each check must have run and answered as listed: a missing id is a scan
  // that did not look.
  const struct {
    const char* id;
    const char* starts;
  } expected[] = {
      {"SSLv2", "not offered"},          {"SSLv3", "not offered"},           {"TLS1", "not offered"},
      {"TLS1_1", "not offered"},         {"TLS1_2", "offered"},              {"TLS1_3", "offered"},
      {"cipherlist_NULL", "not offered"}, {"cipherlist_aNULL", "not offered"}, {"cipherlist_EXPORT", "not offered"},
      {"cipherlist_LOW", "not offered"}, {"cipherlist_3DES_IDEA", "not offered"},
      {"cipherlist_AVERAGE", "not offered"},  // the CBC suites
      {"cipherlist_STRONG", "offered"},
      {"heartbleed", ""}, {"CCS", ""}, {"ROBOT", ""}, {"secure_renego", ""}, {"secure_client_renego", ""},
      {"CRIME_TLS", ""}, {"POODLE_SSL", ""}, {"fallback_SCSV", ""}, {"SWEET32", ""}, {"FREAK", ""}, {"DROWN", ""},
      {"LOGJAM", ""}, {"BEAST", ""}, {"LUCKY13", ""}, {"RC4", ""},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    auto it = findings.find(e.id);
    ASSERT_NE(it, findings.end());
    EXPECT_TRUE(StartsWith(it->second.text, e.starts)) << it->second.text;
  }
  // Nothing rated above OK or INFO: a deprecated protocol, a weak suite and
  // anything vulnerable or potentially so are rated LOW or worse, a check
  // that could not decide WARN. The scanner's note on its own openssl is
  // not about the server.
  const std::set<std::string> fine = {"OK", "INFO"};
  for (const auto& [id, f] : findings) {
    if (id == "engine_problem") continue;
    EXPECT_EQ(fine.count(f.severity), 1u) << id << " " << f.severity << ": " << f.text;
  }
  int suites = 0;
  for (const auto& [id, f] : findings) {
    if (!StartsWith(id, "cipher_x")) continue;
    ++suites;
    const std::string iana = f.text.substr(f.text.find_last_of(' ') + 1);
    EXPECT_TRUE(IsForwardSecretAead(iana)) << f.text;
  }
  EXPECT_GE(suites, 3) << "the scanner listed no suites";
}

// Whether an openssl client completes a handshake with these options.
bool Handshakes(int port, const std::vector<std::string>& client) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), client.begin(), client.end());
  return vorn::test::Run(argv).status == 0;
}

// Each suite that an RSA certificate could use, asked for alone: the six of
// the list in docs/operations.md, and none else.
TEST(TlsProfile, AnRsaCertificateGetsTheSuitesTheDocumentationLists) {
  const TlsFiles tls = MakeSelfSignedCertificate(vorn::test::MakeTempDir());
  Server server({"--workers", "1", "--tls-cert", tls.cert, "--tls-key", tls.key});
  ASSERT_TRUE(server.running()) << server.err();
  const struct {
    const char* suite;  // as OpenSSL names it
    bool tls13;
    bool offered;
  } suites[] = {
      {"TLS_AES_128_GCM_SHA256", true, true},
      {"TLS_AES_256_GCM_SHA384", true, true},
      {"TLS_CHACHA20_POLY1305_SHA256", true, true},
      {"ECDHE-RSA-AES128-GCM-SHA256", false, true},
      {"ECDHE-RSA-AES256-GCM-SHA384", false, true},
      {"ECDHE-RSA-CHACHA20-POLY1305", false, true},
      // In the priority string, but the server sets no Diffie-Hellman group:
      // never chosen, also for a client that offers the FFDHE groups.
      {"DHE-RSA-AES128-GCM-SHA256", false, false},
      {"DHE-RSA-AES256-GCM-SHA384", false, false},
      {"DHE-RSA-CHACHA20-POLY1305", false, false},
      {"ECDHE-RSA-AES128-SHA256", false, false},
      {"AES128-GCM-SHA256", false, false},
      {"TLS_AES_128_CCM_SHA256", true, false},
  };
  for (const auto& s : suites) {
    SCOPED_TRACE(s.suite);
    EXPECT_EQ(Handshakes(server.port(), s.tls13 ? std::vector<std::string>{"-tls1_3", "-ciphersuites", s.suite}
                                                : std::vector<std::string>{"-tls1_2", "-cipher", s.suite}),
              s.offered);
  }
}

TEST(TlsProfile, PrioritiesReplaceTheProfileAndAreCheckedAtStart) {
  const TlsFiles tls = MakeSelfSignedCertificate(vorn::test::MakeTempDir());
  const std::vector<std::string> https = {"--workers", "1", "--tls-cert", tls.cert, "--tls-key", tls.key};
  const std::vector<std::string> tls13 = {"-tls1_3"};
  const std::vector<std::string> tls12_gcm = {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"};
  const std::vector<std::string> tls12_cbc = {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"};
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool tls13, gcm, cbc;
  } served[] = {
      {"the default", {}, true, true, false},
      {"an operator's own profile", {"--tls-priorities", "NORMAL:-VERS-TLS1.3"}, false, true, true},
  };
  for (const auto& row : served) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> options = https;
    options.insert(options.end(), row.options.begin(), row.options.end());
    Server server(options);
    ASSERT_TRUE(server.running()) << server.err();
    EXPECT_EQ(Handshakes(server.port(), tls13), row.tls13);
    EXPECT_EQ(Handshakes(server.port(), tls12_gcm), row.gcm);
    EXPECT_EQ(Handshakes(server.port(), tls12_cbc), row.cbc);
  }

  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* says;
  } refused[] = {
      {"a string GnuTLS does not take", {"--tls-priorities", "NORMAL:+NO-SUCH-THING"},
       "--tls-priorities: GnuTLS does not accept the priority string at \"+NO-SUCH-THING\""},
      {"a string that leaves no cipher", {"--tls-priorities", "NORMAL:-CIPHER-ALL"},
       "--tls-priorities: GnuTLS does not accept the priority string: "},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> options = https;
    options.insert(options.end(), row.options.begin(), row.options.end());
    Server server(options);
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.exit_status(), 2);
    EXPECT_NE(server.err().find(row.says), std::string::npos) << server.err();
  }
  Server plain({"--tls-priorities", "NORMAL"});
  EXPECT_EQ(plain.exit_status(), 2);
  EXPECT_NE(plain.err().find("--tls-priorities needs --tls-cert"), std::string::npos) << plain.err();
}

// The operators' guide writes the default profile out as --help shows it.
TEST(TlsProfile, OperationsGuideStatesTheDefault) {
  const vorn::test::RunResult help = vorn::test::Run({vorn::test::HostPath(), "serve", "--help"});
  const std::string marker = "--tls-priorities STRING=";
  const size_t at = help.out.find(marker);
  ASSERT_NE(at, std::string::npos) << help.out;
  const size_t from = at + marker.size();
  const std::string profile = help.out.substr(from, help.out.find('\n', from) - from);
  EXPECT_NE(vorn::test::ReadFile(QEL_SOURCE_DIR "/docs/operations.md").find("    " + profile + "\n"), std::string::npos)
      << profile;
}

}  // namespace
