// Pasted certificates against a small PKI made with openssl (root, intermediate, leaf): what is
// kept of each field, what is refused and in which words, and that the certificate file the
// site store writes makes real nginx and Apache send the chain (s_client verifies against the
// root alone).

#include "internal/certs/pasted.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "internal/base/file.h"
#include "internal/certs/sitestore.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::certs {
namespace {

using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

// Returns what cmd prints. The exit status is thrown away and a failed popen gives an empty
// string, so callers have to judge success by the text or by the files the command left.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// root → intermediate → leaf for shop.example.test, and a second intermediate under another
// root that signed nothing of these.
struct PKI {
  TempDir dir{"certs-pki"};
  std::string root, inter, leaf, leafKey, otherInter;

  PKI() {
    std::string d = dir.path();
    // These flags go to the two self-signed certificates, root and other. The intermediate takes
    // the same extensions from ca.ext, because openssl x509 -req does not copy extensions from a
    // signing request by itself, and the chain checks refuse a certificate that is not a CA.
    std::string ca =
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign";
    // The commands are joined with &&, so the first failure stops the rest and later files are
    // missing. leaf.ext sets no CA flag, which makes the leaf usable as a non-CA chain entry.
    // other.crt is self-signed and a CA, so the case that uses it fails on the signature, not on
    // the CA check.
    sh("cd " + d +
       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
       "-subj /CN=Test-Root -keyout root.key -out root.crt " +
       ca +
       " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=Test-Inter "
       "-keyout inter.key -out inter.csr"
       " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' > ca.ext"
       " && openssl x509 -req -in inter.csr -CA root.crt -CAkey root.key -CAcreateserial "
       "-days 30 -extfile ca.ext -out inter.crt"
       " && openssl req -newkey rsa:2048 -nodes -subj /CN=shop.example.test -keyout leaf.key "
       "-out leaf.csr"
       " && printf 'subjectAltName=DNS:shop.example.test\\n' > leaf.ext"
       " && openssl x509 -req -in leaf.csr -CA inter.crt -CAkey inter.key -CAcreateserial "
       "-days 30 -extfile leaf.ext -out leaf.crt"
       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
       "-subj /CN=Other-Inter -keyout other.key -out other.crt " +
       ca);
    root = ReadText(d + "/root.crt");
    inter = ReadText(d + "/inter.crt");
    leaf = ReadText(d + "/leaf.crt");
    leafKey = ReadText(d + "/leaf.key");
    otherInter = ReadText(d + "/other.crt");
  }
};

TEST(PastedPEM, KeepsOnlyTheBlocksOfEachFieldAndRefusesInPlainWords) {
  PKI pki;
  // sh() reports no failure, so an openssl that is missing or rejects an option shows up here and
  // not as a puzzling refusal further down.
  ASSERT_NE(pki.leaf.find("BEGIN CERTIFICATE"), std::string::npos) << "openssl made no PKI";
  auto ok = cleanPastedPair("hello junk <script>\n" + pki.leaf + "bye\n",
                            "my key:\r\n" + pki.leafKey + "\n-- end",
                            "chain follows\n" + pki.inter + "\n\n");
  ASSERT_TRUE(ok) << ok.error().message();
  // Equality with the files openssl wrote shows that the text before and after each block is gone
  // and that the CRLF in front of the key did no harm.
  EXPECT_EQ(ok->cert, pki.leaf);
  EXPECT_EQ(ok->key, pki.leafKey);
  EXPECT_EQ(ok->chain, pki.inter);
  EXPECT_EQ(ok->cert.find("junk"), std::string::npos);

  // Each row breaks one field and leaves the others good or empty. want is compared as the start
  // of the message, so a row may leave out the details at the end, as the last one does with the
  // name of the certificate that was not signed.
  struct Case {
    const char* name;
    std::string cert, key, chain, want;
  } cases[] = {
      {"garbage as the certificate", "hello junk <script>", pki.leafKey, "",
       "That is not a certificate: no block from \"-----BEGIN CERTIFICATE-----\""},
      {"a damaged certificate",
       "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n", pki.leafKey, "",
       "That is not a certificate: its certificate block 1 is damaged"},
      {"a key in the certificate field", pki.leafKey + pki.leaf, pki.leafKey, "",
       "That is a private key, not a certificate"},
      {"no key", pki.leaf, "the key", "", "That is not a private key"},
      {"the key of another certificate", pki.leaf, ReadText(pki.dir.path() + "/other.key"), "",
       "The private key does not belong to this certificate"},
      {"a key in the chain", pki.leaf, pki.leafKey, pki.inter + pki.leafKey,
       "That is a private key, not a CA chain"},
      {"text as the chain", pki.leaf, pki.leafKey, "see the CA's site", "That is not a CA chain"},
      {"the leaf as its own chain", pki.leaf, pki.leafKey, pki.leaf,
       "The CA chain holds a certificate that is not a CA certificate: shop.example.test"},
      {"an intermediate that did not sign the leaf", pki.leaf, pki.leafKey, pki.otherInter,
       "The CA chain does not fit: certificate 1 of the chain (Other-Inter) did not sign "
       "shop.example.test"},
      {"the chain in the wrong order", pki.leaf, pki.leafKey, pki.root + pki.inter,
       "The CA chain does not fit: certificate 1 of the chain (Test-Root) did not sign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cleanPastedPair(c.cert, c.key, c.chain);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_EQ(r.error().message().find("error:"), std::string::npos) << r.error().message();
  }
  // The chain may run up to the root; a certificate sent once only.
  EXPECT_TRUE(cleanPastedPair(pki.leaf, pki.leafKey, pki.inter + pki.root));
  // The intermediate is in both arguments and must come out once: two certificates, not three.
  EXPECT_EQ(fullChainPEM(pki.leaf + pki.inter, pki.inter), pki.leaf + pki.inter);
}

// Serves the files with a real server inside a network namespace of its own and asks s_client
// to verify the chain against the root alone.
std::string verifyCode(const std::string& port, const std::string& rootFile) {
  // Up to 100 tries with 0.1 s between them: about 10 s when connections are refused at once,
  // longer when a try hangs until its own 10 s timeout.
  for (int i = 0; i < 100; ++i) {
    // The end of input after echo makes s_client leave after the handshake instead of waiting for
    // typing. The intermediate is not in rootFile, so the leaf can be verified up to the root just
    // when the server sends the intermediate along.
    std::string out = sh("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + port +
                         " -servername shop.example.test -CAfile " + rootFile);
    auto pos = out.find("Verify return code: ");
    // Cuts from the match to the end of its line. If no newline follows, the count is huge and
    // substr stops at the end of the text. A failed verification is an answer too and is returned
    // at once, not retried.
    if (pos != std::string::npos) return out.substr(pos, out.find('\n', pos) - pos);
    ::usleep(100 * 1000);  // the server is still starting
  }
  return "no answer";
}

// Follows a pasted certificate the whole way: cleanPastedPair, storeCert, then two servers pointed
// at the files named in the returned entry. The intermediate has to reach them through
// e->CertFile, as neither configuration names a chain file.
TEST(ServedChain, NginxAndApacheSendTheChainOfAPastedCertificate) {
  if (::access("/usr/sbin/nginx", X_OK) != 0 || ::access("/usr/sbin/apache2", X_OK) != 0)
    GTEST_SKIP() << "nginx or apache2 is not installed";
  PKI pki;
  TempDir tmp{"certs-served"};
  SiteCertStore store{{.sslDir = tmp.path() + "/ssl",
                       .gid = 0,
                       .home = tmp.path() + "/home",
                       .sharedElsewhere = {},
                       .acmeRemove = {}}};
  model::Site site;
  site.Domain = "shop.example.test";
  auto pasted = cleanPastedPair(pki.leaf, pki.leafKey, pki.inter);
  ASSERT_TRUE(pasted) << pasted.error().message();
  auto e = store.storeCert(site, "custom", "Custom certificate", pasted->cert, pasted->key,
                           pasted->chain);
  ASSERT_TRUE(e) << e.error().message();
  std::string d = tmp.path(), rootFile = pki.dir.path() + "/root.crt";
  // The servers listen on fixed ports, 8443 and 8444; in a network namespace of their own these
  // cannot clash with something already listening on the host.
  system::testing::InPrivateNamespaces(
      [&] {
        // nginx: ssl_certificate as the vhost templates write it.
        WriteFile(d + "/nginx.conf",
                  "daemon off; pid " + d + "/nginx.pid; error_log " + d +
                      "/nginx.err;\nevents {}\nhttp { access_log off; server { listen "
                      "127.0.0.1:8443 ssl; ssl_certificate " +
                      e->CertFile + "; ssl_certificate_key " + e->KeyFile + "; return 200; } }\n");
        // The & lets system() return while nginx runs on, and "daemon off" keeps it from
        // detaching. Startup takes a moment, which verifyCode bridges by retrying; Apache below is
        // started the same way with -DFOREGROUND.
        std::system(("setsid nginx -c " + d + "/nginx.conf >" + d + "/nginx.out 2>&1 &").c_str());
        EXPECT_EQ(verifyCode("8443", rootFile), "Verify return code: 0 (ok)")
            << ReadText(d + "/nginx.err") << ReadText(d + "/nginx.out");
        // Apache: SSLCertificateFile as the vhost templates write it.
        std::string mods = "/usr/lib/apache2/modules/";
        WriteFile(d + "/apache.conf",
                  "ServerRoot /etc/apache2\nServerName shop.example.test\n"
                  "LoadModule mpm_event_module " +
                      mods +
                      "mod_mpm_event.so\n"
                      "LoadModule authz_core_module " +
                      mods +
                      "mod_authz_core.so\n"
                      "LoadModule socache_shmcb_module " +
                      mods +
                      "mod_socache_shmcb.so\n"
                      "LoadModule ssl_module " +
                      mods +
                      "mod_ssl.so\n"
                      "User www-data\nGroup www-data\nPidFile " +
                      d + "/apache.pid\nErrorLog " + d + "/apache.err\nMutex file:" + d +
                      "\nDefaultRuntimeDir " + d +
                      "\nListen 127.0.0.1:8444\n<VirtualHost 127.0.0.1:8444>\n  SSLEngine on\n"
                      "  SSLCertificateFile \"" +
                      e->CertFile + "\"\n  SSLCertificateKeyFile \"" + e->KeyFile +
                      "\"\n</VirtualHost>\n");
        std::system(
            ("setsid apache2 -f " + d + "/apache.conf -DFOREGROUND >" + d + "/apache.out 2>&1 &")
                .c_str());
        EXPECT_EQ(verifyCode("8444", rootFile), "Verify return code: 0 (ok)")
            << ReadText(d + "/apache.err") << ReadText(d + "/apache.out");
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::certs
