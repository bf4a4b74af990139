/*
 * Exercises the certificate functions on real files in temporary directories and on PEM text in
 * memory. Most results are read back through the module's own CertInfo, CertCoversHost and
 * ValidatePair. The openssl command line serves as an outside judge of signing requests and
 * supplies inputs the module does not produce, so it must be installed for those tests. The reload
 * test sets file times by hand instead of waiting for the clock.
 */
#include "internal/tlsutil/tlsutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::tlsutil {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Dereferences without a check, so it is meant for files the test knows to exist.
std::string read(const std::string& path) { return *base::ReadFile(path); }

TEST(EnsureSelfSigned, MakesACoveringPairAndKeepsIt) {
  base::TempDir dir("tlsutil");
  std::string crt = dir / "tls/panel.crt", key = dir / "tls/panel.key";
  // The tls directory does not exist yet, so this also covers its creation, and "not-an-ip" has to
  // be dropped without an error.
  ASSERT_TRUE(EnsureSelfSigned(crt, key, "panel.example.com", {"192.0.2.7", "not-an-ip"}));
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(crt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "tls").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  std::string pem = read(crt);
  // The label shows the traditional SEC 1 form; PKCS #8 would read "BEGIN PRIVATE KEY".
  EXPECT_THAT(read(key), HasSubstr("BEGIN EC PRIVATE KEY"));
  for (const char* host : {"panel.example.com", "localhost", "127.0.0.1", "::1", "192.0.2.7"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(CertCoversHost(pem, host));
  }
  auto info = CertInfo(pem);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->CommonName, "panel.example.com");
  EXPECT_THAT(info->DNSNames, ElementsAre("panel.example.com", "localhost"));
  // Nine years of 365 days is a bound that a ten-year certificate clears whatever the leap days.
  EXPECT_GT(info->NotAfter.Unix(), base::Time::Now().Unix() + 9 * 365 * 86400LL);
  EXPECT_TRUE(ValidatePair(pem, read(key)));

  // Leaves out "not-an-ip", which never reached the certificate, so coverage is the same and the
  // file must not change.
  ASSERT_TRUE(EnsureSelfSigned(crt, key, "panel.example.com", {"192.0.2.7"}));
  EXPECT_EQ(read(crt), pem) << "a covering pair is left alone";
  ASSERT_TRUE(EnsureSelfSigned(crt, key, "panel.example.com", {"192.0.2.7", "198.51.100.1"}));
  EXPECT_NE(read(crt), pem) << "an added address makes a new pair";
  std::string second = read(crt);
  // Asks for no extra addresses, so the host alone is what the existing certificate fails to
  // cover.
  ASSERT_TRUE(EnsureSelfSigned(crt, key, "other.example.com", {}));
  EXPECT_NE(read(crt), second) << "a changed host makes a new pair";
}

TEST(EnsureDefaultCert, CoversOnlyAddresses) {
  base::TempDir dir("tlsutil");
  ASSERT_TRUE(EnsureDefaultCert(dir / "d.crt", dir / "d.key", {"192.0.2.9"}));
  std::string pem = read(dir / "d.crt");
  auto info = CertInfo(pem);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->CommonName, "default");
  EXPECT_TRUE(info->DNSNames.empty());
  EXPECT_TRUE(CertCoversHost(pem, "192.0.2.9"));
  // The loopback addresses stay in this certificate, but the name "localhost" does not.
  EXPECT_FALSE(CertCoversHost(pem, "localhost"));
}

TEST(GenerateSelfSigned, SplitsNamesAndKeepsTheUntrimmedCommonName) {
  EXPECT_EQ(GenerateSelfSigned({}).error().message(), "no domain");
  // One name of each kind: padded, an address, blank and a wildcard. The padding must survive in
  // the common name and vanish from the DNS entries.
  auto pair = GenerateSelfSigned({"  shop.example.com  ", "203.0.113.5", "", "*.shop.example.com"});
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_THAT(pair->key, HasSubstr("BEGIN RSA PRIVATE KEY"));
  auto info = CertInfo(pair->cert);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->CommonName, "  shop.example.com  ");
  EXPECT_THAT(info->DNSNames, ElementsAre("shop.example.com", "*.shop.example.com"));
  EXPECT_TRUE(CertCoversHost(pair->cert, "203.0.113.5"));
  // Shows two things at once: the wildcard stands for one label, and case does not matter.
  EXPECT_TRUE(CertCoversHost(pair->cert, "WWW.shop.example.com"));
  EXPECT_FALSE(CertCoversHost(pair->cert, "a.b.shop.example.com")) << "one label per wildcard";
  // One calendar year is at most 366 days, so 367 leaves a day to spare.
  EXPECT_LT(info->NotAfter.Unix(), base::Time::Now().Unix() + 367 * 86400LL);
  EXPECT_TRUE(ValidatePair(pair->cert, pair->key));
  auto other = GenerateSelfSigned({"x.example"});
  ASSERT_TRUE(other);
  // Both halves are valid by themselves, so the failure can come only from comparing the keys.
  auto mismatch = ValidatePair(pair->cert, other->key);
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().message(),
              testing::StartsWith("certificate and key do not match: "));
}

TEST(GenerateCSR, BuildsASignedRequestWithSubjectAndNames) {
  base::TempDir dir("tlsutil");
  // The empty country must leave no C entry behind, which the last expectation checks.
  auto req = GenerateCSR({"mail.example.com", "192.0.2.1"}, "Example Ltd", "");
  ASSERT_TRUE(req) << req.error().message();
  ASSERT_TRUE(base::WriteFileAtomic(dir / "r.csr", req->cert, 0600));
  // -verify checks the request's signature against the public key inside it. Its messages go to
  // standard error, which is joined to the output so that a failure shows the whole text.
  std::string cmd = "openssl req -in " + dir / "r.csr" + " -noout -verify -subject -text 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_THAT(out, HasSubstr("O = Example Ltd, CN = mail.example.com"));
  EXPECT_THAT(out, HasSubstr("DNS:mail.example.com, IP Address:192.0.2.1"));
  EXPECT_THAT(out, testing::Not(HasSubstr("C = ")));
}

// What a web server would refuse to start with is told before it is handed over.
TEST(CheckPairFiles, TheKeyOfAnotherCertificateOrAFileThatDoesNotLoadIsRefused) {
  base::TempDir dir("tlsutil");
  auto a = GenerateSelfSigned({"a.example"});
  auto b = GenerateSelfSigned({"b.example"});
  ASSERT_TRUE(a && b);
  auto put = [&](const std::string& name, const std::string& text) {
    std::string path = dir / name;
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600));
    return path;
  };
  std::string certA = put("a.crt", a->cert), keyA = put("a.key", a->key),
              keyB = put("b.key", b->key), junk = put("junk.pem", "not a certificate\n"),
              chain = put("chain.crt", a->cert + b->cert);
  // An encrypted key needs a passphrase that nobody types at a reload.
  std::string locked = dir / "locked.key";
  // Encrypts a.key, which by itself fits a.crt, so the passphrase is the one reason left for the
  // refusal.
  ASSERT_EQ(std::system(("openssl pkey -in " + keyA + " -aes256 -passout pass:x -out " + locked +
                         " 2>/dev/null")
                            .c_str()),
            0);
  // One row per outcome. error is matched as a part of the message, since the tail holds OpenSSL's
  // own wording.
  struct Case {
    const char* name;
    std::string cert, key;
    std::string error;  // empty: the pair loads
  } cases[] = {
      {"its own key", certA, keyA, ""},
      {"a chain, its first certificate's key", chain, keyA, ""},
      {"another certificate's key", certA, keyB,
       "the key " + keyB + " does not belong to the certificate " + certA},
      {"a certificate that does not parse", junk, keyA, "certificate " + junk + " does not load"},
      {"a key that does not parse", certA, junk, "key " + junk + " does not load"},
      {"an encrypted key", certA, locked, "key " + locked + " does not load"},
      {"a missing file", certA, dir / "gone.key", "cannot read " + (dir / "gone.key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckPairFiles(c.cert, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(CertCoversHost, ExplainsWhatTheCertificateIsFor) {
  auto pair = GenerateSelfSigned({"a.example", "b.example"});
  ASSERT_TRUE(pair);
  EXPECT_EQ(CertCoversHost(pair->cert, "c.example").error().message(),
            "certificate does not cover c.example (it is issued for: a.example, b.example)");
  EXPECT_EQ(CertCoversHost("junk", "a.example").error().message(), "not a PEM certificate");

  base::TempDir dir("tlsutil");  // a certificate with a common name and no alternative names
  // Made outside the module, because GenerateSelfSigned adds a DNS entry for a name like this one.
  std::string cmd =
      "openssl req -x509 -subj /CN=only.example -nodes -newkey ec "
      "-pkeyopt ec_paramgen_curve:P-256 -days 1 -keyout " +
      dir / "k" + " -out " + dir / "c" + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The message names the very host asked for: the common name is shown as an explanation but does
  // not count as cover.
  EXPECT_EQ(CertCoversHost(read(dir / "c"), "only.example").error().message(),
            "certificate does not cover only.example (it is issued for: only.example)");
}

TEST(ReloadingCert, ServesAReplacedFileAndKeepsTheOldPairOnBadFiles) {
  base::TempDir dir("tlsutil");
  std::string crt = dir / "p.crt", key = dir / "p.key";
  auto get = ReloadingCert(crt, key);
  EXPECT_FALSE(get("")) << "nothing loaded yet: the handshake fails";

  // Sets the certificate's time last, after both files are written. Times far apart make a change
  // visible even when the writes fall within one clock tick.
  auto writePair = [&](const PEMPair& p, time_t mtime) {
    ASSERT_TRUE(base::WriteFileAtomic(crt, p.cert, 0644));
    ASSERT_TRUE(base::WriteFileAtomic(key, p.key, 0600));
    struct utimbuf t = {mtime, mtime};
    ::utime(crt.c_str(), &t);
  };
  auto first = *GenerateSelfSigned({"one.example"});
  writePair(first, 1000);
  auto a = get("");
  ASSERT_TRUE(a) << a.error().message();
  // Compares the pointers, so an equal pair that had been loaded a second time would fail here.
  EXPECT_EQ(get("")->get(), a->get()) << "unchanged file: the cached pair";

  auto second = *GenerateSelfSigned({"two.example"});
  writePair(second, 2000);
  auto b = get("");
  ASSERT_TRUE(b);
  EXPECT_NE(b->get(), a->get()) << "new modification time: loaded again";

  ASSERT_TRUE(base::WriteFileAtomic(crt, first.cert, 0644));  // does not match the key
  struct utimbuf t = {3000, 3000};
  ::utime(crt.c_str(), &t);
  auto c = get("");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->get(), b->get()) << "a bad pair leaves the previous one in service";
  // Uses the time of the failed attempt, 3000, on purpose: the load succeeds only if that attempt
  // did not record its time.
  writePair(first, 3000);
  EXPECT_NE(get("")->get(), b->get()) << "once valid again, the next handshake loads it";
}

}  // namespace
}  // namespace panel::tlsutil
