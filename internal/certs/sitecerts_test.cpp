// The site certificates beyond one site's store: classes of certificates (issuer, staging,
// self-signed, fingerprint), display labels, the names of a Let's Encrypt request, the reuse
// candidates and reuse itself, and the account inventory's grouping, statuses and order.

#include "internal/certs/sitecerts.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <map>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/certs/inventory.h"
#include "internal/certs/label.h"
#include "internal/state/state.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

// What makeCert puts into a test certificate. The first name becomes the subject's common name and
// the whole list becomes the DNS names, so the list must not be empty.
struct CertSpec {
  std::vector<std::string> names;
  std::string issuerO = {}, issuerCN = {};  // both empty: self-signed
  // Validity as day offsets from the moment makeCert runs. The defaults give a certificate valid
  // since yesterday; -90 and -1 give one that ended a day ago.
  int64_t fromDays = -1, toDays = 60;
};

// A certificate as a CA would issue it (signed by its own key, which is all a parser sees).
std::string makeCert(const CertSpec& c) {
  // Each call makes a new key, so two calls with the same spec give different fingerprints. A test
  // that needs equal fingerprints has to reuse one PEM text.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions
  // such as the DNS names below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  int64_t now = base::Time::Now().Unix();
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(now + c.fromDays * 86400));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(now + c.toDays * 86400));
  // This is the certificate's own name object, not a copy: the entry added below changes the
  // certificate directly, and there is nothing to free.
  X509_NAME* subj = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subj, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(c.names.front().c_str()), -1,
                             -1, 0);
  // Issuer equal to subject is what marks a certificate as self-signed here. The signature can't
  // tell the two kinds apart, since both are signed with the certificate's own key.
  if (c.issuerO.empty() && c.issuerCN.empty()) {
    X509_set_issuer_name(x, subj);
  } else {
    X509_NAME* iss = X509_NAME_new();
    // An empty organisation is left out of the name altogether, so that a parser has just the
    // common name to go by, as in the "Fake LE Intermediate X1" case.
    if (!c.issuerO.empty())
      X509_NAME_add_entry_by_txt(iss, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(c.issuerO.c_str()), -1, -1,
                                 0);
    X509_NAME_add_entry_by_txt(iss, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(c.issuerCN.c_str()), -1, -1,
                               0);
    // The certificate takes a copy of the name, which is why iss is still freed here.
    X509_set_issuer_name(x, iss);
    X509_NAME_free(iss);
  }
  // Builds OpenSSL's text form of the extension: the names a.test and b.test become
  // "DNS:a.test,DNS:b.test".
  std::string san;
  for (const auto& n : c.names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509V3_CTX ctx;
  // The extension's value stands completely in the string, so the context needs no configuration
  // database to look sections up in.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  // The extension is copied into the certificate; the one made here stays ours to free.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_set_pubkey(x, key);
  // Signing comes last because the signature covers the names, dates, extension and public key. A
  // field changed after this would no longer match it.
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied into out before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The expected fingerprint, worked out with OpenSSL directly and not through parseCertClass:
// SHA-256 over the DER form, as 64 lowercase hex digits without separators. pem must hold a
// certificate.
std::string derSHA256(const std::string& pem) {
  // A read-only BIO over the string's own memory, without a copy; pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  X509_free(x);
  BIO_free(bio);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Staging is recognised from the organisation or, when there is none, from the common name. The
// displayed issuer loses its "(STAGING) " prefix, while a "Fake LE" name is shown unchanged. A
// self-signed certificate shows a fixed word in place of its issuer.
TEST(CertClass, IssuerStagingSelfSignedAndFingerprint) {
  struct Case {
    std::string name;
    CertSpec spec;
    std::string issuer;
    bool selfSigned, staging;
  } cases[] = {
      {"staging organisation",
       {{"shop.example.test"}, "(STAGING) Pretend Pear X1", "(STAGING) Ersatz Edamame E1"},
       "Pretend Pear X1",
       false,
       true},
      {"fake in the common name",
       {{"shop.example.test"}, "", "Fake LE Intermediate X1"},
       "Fake LE Intermediate X1",
       false,
       true},
      {"production",
       {{"shop.example.test"}, "Let's Encrypt", "R11"},
       "Let's Encrypt",
       false,
       false},
      {"self-signed", {{"shop.example.test"}}, "Self-signed", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pem = makeCert(c.spec);
    // Text in front of the PEM block must not disturb the parser, nor enter the fingerprint, which
    // is compared below with that of the bare PEM.
    auto cls = parseCertClass("leading text\n" + pem);
    ASSERT_TRUE(cls) << cls.error().message();
    EXPECT_EQ(cls->Issuer, c.issuer);
    EXPECT_EQ(cls->SelfSigned, c.selfSigned);
    EXPECT_EQ(cls->Staging, c.staging);
    EXPECT_EQ(cls->Fingerprint, derSHA256(pem));
    EXPECT_EQ(cls->DNSNames, c.spec.names);
  }
  auto none = parseCertClass("no pem here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not a PEM certificate");
}

// The suffix follows the flag and not the stored text: an existing "(wildcard)" is taken off first
// and added again when the flag is set. Thus "   (wildcard) " with the flag set shrinks to
// nothing, becomes "Certificate" and ends as "Certificate (wildcard)".
TEST(CertLabel, DisplayLabel) {
  struct Case {
    std::string label;
    bool wildcard;
    std::string want;
  } cases[] = {
      {"Let's Encrypt (wildcard)", true, "Let's Encrypt (wildcard)"},
      {"Let's Encrypt (wildcard)", false, "Let's Encrypt"},
      {"  Let's Encrypt  ", true, "Let's Encrypt (wildcard)"},
      {"", false, "Certificate"},
      {"   (wildcard) ", true, "Certificate (wildcard)"},
      {"Custom certificate", false, "Custom certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(displayCertLabel(c.label, c.wildcard), c.want);
  }
}

TEST(LENames, WildcardOnlyInAnOwnedZoneAndOnlyTheSitesAliases) {
  model::Site s;
  s.Domain = "shop.example.test";
  s.Aliases = {"www.shop.example.test", "m.shop.example.test"};
  struct Case {
    std::string name;
    std::vector<std::string> asked;
    bool wantWild, owned;
    std::vector<std::string> names;
    bool wild;
  } cases[] = {
      {"wildcard in an owned zone",
       {"www.shop.example.test"},
       true,
       true,
       {"shop.example.test", "*.shop.example.test"},
       true},
      {"wildcard without an owned zone falls back to the aliases",
       {"m.shop.example.test"},
       true,
       false,
       {"shop.example.test", "m.shop.example.test"},
       false},
      {"foreign names are dropped, the form's order kept",
       {"other.example.test", "m.shop.example.test", "www.shop.example.test",
        "m.shop.example.test"},
       false,
       true,
       {"shop.example.test", "m.shop.example.test", "www.shop.example.test"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected value, so the check fails if leNames leaves its out
    // parameter unset.
    bool wild = !c.wild;
    EXPECT_EQ(leNames(s, c.asked, c.wantWild, c.owned, wild), c.names);
    EXPECT_EQ(wild, c.wild);
  }
}

// Builds a list entry without touching the disk. The key path is the certificate path plus ".key";
// an empty path, as a request has, leaves the key path empty too.
model::SiteCert entry(std::string id, std::string type, std::string path, std::string label = "") {
  model::SiteCert e;
  e.ID = std::move(id);
  e.Type = std::move(type);
  e.CertFile = std::move(path);
  e.KeyFile = e.CertFile.empty() ? "" : e.CertFile + ".key";
  e.Label = std::move(label);
  return e;
}

// acme.sh renews one certificate per domain: a new Let's Encrypt certificate of a site takes the
// place of the one it would otherwise leave to expire, the served one first.
TEST(EarlierLECert, TheServedOneElseTheLastOfTheSitesDirectory) {
  const std::string dir = "/etc/panel/accounts/alice/ssl/shop.test";
  // Hides the helper above on purpose of the path: the third argument is a directory here and the
  // file name comes from the id, so an entry is placed in or outside dir by that argument.
  auto entry = [&](std::string id, std::string type, std::string where) {
    model::SiteCert c;
    c.ID = id;
    c.Type = type;
    c.CertFile = where + "/" + id + ".crt";
    return c;
  };
  struct Case {
    const char* name;
    std::vector<model::SiteCert> certs;
    std::string active, want;
  } cases[] = {
      {"none", {entry("s1", "selfsigned", dir)}, "s1", ""},
      {"the last one",
       {entry("le1", "letsencrypt", dir), entry("c1", "custom", dir),
        entry("le2", "letsencrypt", dir)},
       "c1",
       "le2"},
      {"the served one",
       {entry("le1", "letsencrypt", dir), entry("le2", "letsencrypt", dir)},
       "le1",
       "le1"},
      {"reused from another site",
       {entry("le9", "letsencrypt", "/etc/panel/accounts/alice/ssl/other.test")},
       "le9",
       ""},
  };
  // In "the last one" the active entry c1 is custom and can't be chosen, so le2 wins over le1 by
  // its place in the list. The reused le9 is active but lies in another site's directory, hence no
  // result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Site site;
    site.TLS.Certs = c.certs;
    site.TLS.ActiveID = c.active;
    const model::SiteCert* got = earlierLECert(site, dir);
    EXPECT_EQ(got ? got->ID : "", c.want);
  }
}

// The shop is offered certificates from a set in which nearly every entry breaks one rule. What
// remains is blog's wildcard and the old site's certificate from before the list.
TEST(ReuseCandidates, OfferValidCoveringFilesOnce) {
  std::map<std::string, std::string> files = {
      {"/c/good", makeCert({{"*.example.test"}, "Let's Encrypt", "R11"})},
      {"/c/expired", makeCert({{"shop.example.test"}, "Let's Encrypt", "R11", -90, -1})},
      {"/c/other-host", makeCert({{"blog.other.test"}, "Let's Encrypt", "R11"})},
      {"/c/mine", makeCert({{"shop.example.test"}})},
      {"/c/legacy", makeCert({{"shop.example.test", "blog.example.test"}})},
  };
  std::map<std::string, CertFacts> facts;
  // Stands in for the file reader: an unknown path gives nullptr, like a file that can't be read.
  // The returned pointers stay valid while further files are added, because a std::map doesn't
  // move its elements.
  auto read = [&](const model::Site&, const std::string& p) -> const CertFacts* {
    auto it = files.find(p);
    if (it == files.end()) return nullptr;
    CertFacts& f = facts[p];
    f.text = it->second;
    f.info = *tlsutil::CertInfo(f.text);
    return &f;
  };
  model::Site shop;
  shop.ID = "shop";
  shop.Domain = "shop.example.test";
  shop.Owner = "alice";
  // The shop already uses /c/mine, so blog's entry u1 with the same path must not be offered
  // although its names fit.
  shop.TLS.Certs = {entry("m1", "selfsigned", "/c/mine")};
  model::Site blog;
  blog.ID = "blog";
  blog.Domain = "blog.example.test";
  blog.Owner = "alice";
  // Of these six entries only g1 may be offered: x1 is expired, o1 is for another host, u1 is in
  // use by the shop, c1 is a request without a certificate, and the file of "gone" is missing.
  blog.TLS.Certs = {entry("g1", "letsencrypt", "/c/good", "Let's Encrypt (wildcard)"),
                    entry("x1", "letsencrypt", "/c/expired"),
                    entry("o1", "custom", "/c/other-host"),
                    entry("u1", "custom", "/c/mine"),
                    entry("c1", "csr", ""),
                    entry("gone", "custom", "/c/missing")};
  model::Site wiki;  // shares blog's file: offered once, from blog
  wiki.ID = "wiki";
  wiki.Domain = "wiki.example.test";
  wiki.Owner = "alice";
  wiki.TLS.Certs = {entry("g2", "letsencrypt", "/c/good")};
  model::Site old;  // a certificate from before the list
  old.ID = "old";
  old.Domain = "old.example.test";
  old.Owner = "alice";
  old.TLS.Mode = "custom";
  old.TLS.CertFile = "/c/legacy";
  // Bob's certificate would cover the shop and has a path of its own, so the test fails if the
  // owner is not compared.
  model::Site foreign;
  foreign.ID = "bobs";
  foreign.Domain = "bobs.example.test";
  foreign.Owner = "bob";
  foreign.TLS.Certs = {entry("b1", "custom", "/c/good2")};
  files["/c/good2"] = files["/c/good"];

  // The shop itself is in the list as well and must not be offered its own certificate.
  auto rows = reuseCandidates(shop, {shop, blog, wiki, old, foreign}, read, base::Time::Now());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].SourceID, "blog");
  EXPECT_EQ(rows[0].CertID, "g1");
  EXPECT_EQ(rows[0].Label, "Let's Encrypt (wildcard)");
  EXPECT_TRUE(rows[0].Wildcard);
  EXPECT_EQ(rows[0].Subject, "*.example.test");
  // The day depends on when the test runs, so just the length of a date such as 2023-11-17 is
  // checked.
  EXPECT_EQ(rows[0].Expires.size(), 10u);
  EXPECT_EQ(rows[1].SourceID, "old");
  // A certificate from before the list has no entry and so no id; "legacy" is the id under which
  // reuseCert accepts it.
  EXPECT_EQ(rows[1].CertID, "legacy");
  EXPECT_EQ(rows[1].Label, "Existing certificate");
  EXPECT_FALSE(rows[1].Wildcard);
}

// The candidates are matched on parsed facts, the reuse itself on the PEM text. If the two
// disagreed, the page would offer certificates that reuseCert then refuses, or hide usable ones.
TEST(ReuseCandidates, CoverageMatchesTheTLSCheck) {
  struct Case {
    std::vector<std::string> names;
    std::string host;
  } cases[] = {
      {{"shop.example.test"}, "shop.example.test"},
      {{"SHOP.example.test"}, "shop.example.test"},
      {{"*.example.test"}, "shop.example.test"},
      {{"*.example.test"}, "a.shop.example.test"},
      {{"*.example.test"}, "example.test"},
      {{"*.test"}, "example.test"},
      {{"other.test", "*.example.test"}, "www.example.test"},
      {{"shop.example.test"}, "shop.example.tes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.front() + " " + c.host);
    std::string pem = makeCert({c.names});
    auto info = *tlsutil::CertInfo(pem);
    // The expected value is the TLS check's own answer and not a constant, so a change of either
    // matcher shows up here.
    EXPECT_EQ(infoCoversHost(info, c.host),
              static_cast<bool>(tlsutil::CertCoversHost(pem, c.host)));
  }
}

// A site's own use of a path doesn't count as sharing: /x/one is shared when b asks and not when a
// does. Both places count, an entry in the list (a) and the site's certificate path (b).
TEST(CertFileShared, OtherSitesEntriesAndPaths) {
  model::Site a, b, c;
  a.ID = "a";
  a.TLS.Certs = {entry("1", "custom", "/x/one")};
  b.ID = "b";
  b.TLS.CertFile = "/x/two";
  c.ID = "c";
  // The sites are copied into the vector, so they must be filled in before this line.
  std::vector<model::Site> sites{a, b, c};
  struct Case {
    std::string site, path;
    bool want;
  } cases[] = {{"a", "/x/one", false},
               {"b", "/x/one", true},
               {"a", "/x/two", true},
               {"b", "/x/two", false},
               {"c", "", false}};
  // The empty path in the last case must give false, although site a has an empty certificate path
  // that would compare equal to it.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.site + " " + k.path);
    EXPECT_EQ(certFileSharedElsewhere(sites, k.site, k.path), k.want);
  }
}

// The inputs of buildInventory over certificates held in memory. The callbacks capture this
// object, so it must not be copied or moved. T returns the key it is given, which lets the test
// compare statuses as message keys.
struct Inventory {
  std::map<std::string, std::string> files;
  int reads = 0;
  InventoryInputs in{
      .classOf = [this](const model::Site&, const std::string& p) -> base::Result<CertClass> {
        ++reads;
        auto it = files.find(p);
        // A missing file is an error and not an empty class; the row "miss" below depends on it.
        if (it == files.end()) return base::Err("open {}: no such file", p);
        return parseCertClass(it->second);
      },
      .mailClassOf = [this](const MailCertUse& m) -> base::Result<CertClass> {
        // Throws for an unknown path, so the file of each mail domain in a test must be in files.
        return parseCertClass(files.at(m.CertFile));
      },
      .T = [](std::string_view k) { return std::string(k); },
      .suitable = {},
      .now = base::Time::Now()};
};

TEST(CertInventory, GroupsByFingerprintWithStatusesAndOrder) {
  Inventory inv;
  // Kept in a variable because two paths hold this same text. A second makeCert call would give a
  // different fingerprint, and the copy would not join the group.
  std::string le = makeCert({{"shop.example.test", "blog.example.test"}, "Let's Encrypt", "R11"});
  inv.files = {{"/c/le", le},
               {"/c/le-copy", le},
               {"/c/staging", makeCert({{"shop.example.test"}, "(STAGING) Pretend Pear X1", "E1"})},
               {"/c/self", makeCert({{"shop.example.test"}})},
               {"/c/expired", makeCert({{"shop.example.test"}, "Corp", "Corp CA", -90, -2})},
               {"/c/mail", makeCert({{"mail.example.test"}, "Let's Encrypt", "R11"})}};
  // Fixed times, so that dates can be compared as text: at(3) falls on 2023-11-17 in UTC.
  auto at = [](int64_t days) { return base::Time::FromUnix(1700000000 + days * 86400); };
  model::Site shop;
  shop.ID = "shop";
  shop.Domain = "shop.example.test";
  shop.Owner = "alice";
  shop.TLS.Certs = {entry("le", "letsencrypt", "/c/le"),
                    entry("st", "letsencrypt", "/c/staging"),
                    entry("ss", "custom", "/c/self"),
                    entry("ex", "custom", "/c/expired"),
                    entry("csr", "csr", ""),
                    entry("miss", "letsencrypt", "/c/missing")};
  shop.TLS.Certs[0].Created = at(5);
  shop.TLS.Certs[1].Created = at(1);
  shop.TLS.Certs[4].CSRFile = "/c/req.csr";
  shop.TLS.ActiveID = "le";
  model::Site blog;  // the same certificate, reused, and a copy of it
  blog.ID = "blog";
  blog.Domain = "blog.example.test";
  blog.Owner = "alice";
  blog.TLS.Certs = {entry("r", "letsencrypt", "/c/le"), entry("cp", "custom", "/c/le-copy")};
  blog.TLS.Certs[0].Created = at(3);
  model::Site old;  // before the list, serving under its mode
  old.ID = "old";
  old.Domain = "old.example.test";
  old.Owner = "alice";
  old.TLS.Mode = "custom";
  // The same file as the shop's entry ss, so this site joins that row without having a list entry.
  old.TLS.CertFile = "/c/self";
  std::vector<MailCertUse> mail = {{"example.test", "alice", "/c/le", at(9)},
                                   {"mail.example.test", "alice", "/c/mail", at(7)}};

  auto rows = buildInventory({shop, blog, old}, mail, inv.in);
  // Finds a row by its representative entry, or by its mail domain when it has none. The pointers
  // lead into rows, which must stay unchanged from here on.
  std::map<std::string, const CertManagerRow*> byRep;
  for (const auto& r : rows) byRep[r.RepCertID.empty() ? r.MailDomain : r.RepCertID] = &r;
  // Eleven uses go in: six entries of the shop, two of blog, the old site's path and two mail
  // domains. The le row takes four of them and the ss row two, which leaves five rows of one use
  // each.
  ASSERT_EQ(rows.size(), 7u);
  struct Case {
    std::string rep, status;
    bool trusted;
    std::vector<std::string> sites;
  } cases[] = {
      {"le",
       "cert.status_trusted",
       true,
       {"shop.example.test", "blog.example.test",
        "✉ example.test"}},  // blog once: two entries, one row
      {"st", "cert.status_staging", false, {"shop.example.test"}},
      {"ss", "cert.status_selfsigned", false, {"shop.example.test", "old.example.test"}},
      {"ex", "cert.status_expired", false, {"shop.example.test"}},
      {"csr", "cert.status_pending", false, {"shop.example.test"}},
      {"miss", "cert.status_trusted", true, {"shop.example.test"}},
      {"mail.example.test", "cert.status_mailonly", false, {"✉ mail.example.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rep);
    // Checked before the lookup below, since operator[] would add a null pointer for a missing
    // row.
    ASSERT_TRUE(byRep.count(c.rep));
    const CertManagerRow& r = *byRep[c.rep];
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Trusted, c.trusted);
    EXPECT_EQ(r.Warn, !c.trusted);
    std::vector<std::string> sites;
    for (const auto& s : r.Sites) sites.push_back(s.Domain);
    EXPECT_EQ(sites, c.sites);
  }
  const CertManagerRow& leRow = *byRep["le"];
  EXPECT_EQ(leRow.Key, derSHA256(le));
  EXPECT_EQ(leRow.Issuer, "Let's Encrypt");
  EXPECT_TRUE(leRow.ActiveOnAny);
  EXPECT_EQ(leRow.RepSiteID, "shop");
  EXPECT_EQ(leRow.Created, "2023-11-17");         // the earliest of its entries: blog's reuse
  EXPECT_EQ(byRep["ss"]->Sites[1].Active, true);  // the old site serves it through its mode
  EXPECT_EQ(byRep["ss"]->RepCertID, "ss");
  // Without a readable certificate there is no fingerprint to group by. The key is then made of
  // the type, the request path and the certificate path, so unrelated rows stay apart.
  EXPECT_EQ(byRep["csr"]->Key, "x|csr|/c/req.csr|");
  EXPECT_TRUE(byRep["csr"]->IsCSR);
  EXPECT_TRUE(byRep["miss"]->From.empty());
  EXPECT_EQ(byRep["miss"]->Key, "x|letsencrypt||/c/missing");
  EXPECT_TRUE(byRep["mail.example.test"]->MailOnly);
  EXPECT_EQ(byRep["mail.example.test"]->Type, "mail");
  // Newest first; rows without a time last, in the order met.
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.RepCertID.empty() ? r.MailDomain : r.RepCertID);
  // The times behind this order are day 7 for the mail row, day 3 for le and day 1 for st; the
  // other four have none. Ranked by its own entry's day 5, le would keep its place, but ranked by
  // its mail use on day 9 it would come first.
  EXPECT_EQ(order,
            (std::vector<std::string>{"mail.example.test", "le", "st", "ss", "ex", "csr", "miss"}));
}

// Reuse between the sites of one account, over real files in the root-owned tree.
struct ReuseFixture {
  // The order of the members matters: dns needs the open state store, and sc at the end keeps
  // references to the members above it. They are destroyed in reverse, so sc goes before what it
  // refers to.
  base::TempDir tmp{"certs-reuse"};
  std::unique_ptr<state::Store> st = *state::Store::Open(tmp.path() + "/state");
  config::Store cfg;
  acme::Client client;
  dns::Manager dns{*st};
  Challenges challenges;
  std::map<std::string, model::Site> sites;
  // The group is looked up by name because its id can differ between systems; 33 is used where
  // there is no such group.
  int64_t gid = [] {
    struct group* g = ::getgrnam("www-data");
    return g ? static_cast<int64_t>(g->gr_gid) : 33;
  }();
  // The callbacks capture the fixture, so it must not be copied or moved.
  SiteCerts sc{SiteCertsDeps{
      .cfg = cfg,
      .client = client,
      .dns = dns,
      .challenges = challenges,
      .callback = [] { return acme::Callback{}; },
      .getSite = [this](std::string_view id) -> base::Result<model::Site> {
        auto it = sites.find(std::string(id));
        if (it == sites.end()) return base::Err("site not found");
        // Hands out a copy. What a test changes on a site of its own is seen here after it has
        // been put back into sites.
        return it->second;
      },
      .sites = [this](std::string_view owner) -> base::Result<std::vector<model::Site>> {
        std::vector<model::Site> out;
        // The map gives the sites in the order of their ids; an empty owner selects all of them.
        for (const auto& [id, s] : sites)
          if (owner.empty() || s.Owner == owner) out.push_back(s);
        return out;
      },
      .homeOf = [this](const std::string& u) -> base::Result<std::string> {
        return tmp.path() + "/home/" + u;
      },
      .groupOf = [this](const std::string&) -> base::Result<int64_t> { return gid; },
      .acmeOthers = {},
      .mail = mailStandIn(),
      .sslDir =
          [this](const std::string& u, const std::string& d) {
            return tmp.path() + "/etc/accounts/" + u + "/ssl/" + d;
          }}};

  ReuseFixture() {
    cfg.Set(config::Default(tmp.path()));
    for (const char* u : {"alice", "bob"})
      std::filesystem::create_directories(tmp.path() + "/home/" + u);
  }
  model::Site& add(std::string id, std::string domain, std::string owner) {
    // References into a std::map survive later insertions, so a site returned here stays usable
    // after more are added. A second call with the same id changes the same record.
    model::Site& s = sites[id];
    s.ID = id;
    s.Domain = std::move(domain);
    s.Owner = std::move(owner);
    return s;
  }
};

TEST(SiteCerts, ReuseSharesTheFilesOfTheSameAccountOnly) {
  ReuseFixture f;
  // A reference, not a copy: the entries stored for blog below must land in the map, where
  // reuseCert looks the source up through getSite.
  model::Site& blog = f.add("blog", "blog.example.test", "alice");
  model::Site& bobs = f.add("bobs", "bobs.example.test", "bob");
  auto wild = *tlsutil::GenerateSelfSigned({"*.example.test"});
  auto narrow = *tlsutil::GenerateSelfSigned({"blog.example.test"});
  auto store = *f.sc.storeFor(blog);
  auto w = *store.storeCert(blog, "custom", "Custom certificate", wild.cert, wild.key, "");
  auto n = *store.storeCert(blog, "custom", "", narrow.cert, narrow.key, "");
  auto bstore = *f.sc.storeFor(bobs);
  // Bob's copy holds the wildcard that would cover the shop, so the refusal below can come from
  // the account alone.
  auto b = *bstore.storeCert(bobs, "custom", "Custom certificate", wild.cert, wild.key, "");
  // A copy this time: reuseCert changes the site it is given and saves nothing, so the map still
  // holds the shop without a certificate until it is stored further down.
  model::Site shop = f.add("shop", "shop.example.test", "alice");

  struct Case {
    std::string source, id, err;
  } refused[] = {
      {"nosuch", w.ID, "source site not found"},
      {"bobs", b.ID, "that certificate belongs to another account"},
      {"blog", "nosuch", "source certificate not found"},
      {"blog", n.ID,
       "that certificate does not cover shop.example.test: certificate does not cover "
       "shop.example.test (it is issued for: blog.example.test)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.source + "/" + c.id);
    // A fresh copy for each case, to show that a refused reuse leaves the site's list as it was.
    model::Site copy = shop;
    auto r = f.sc.reuseCert(copy, c.source, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_TRUE(copy.TLS.Certs.empty());
  }
  ASSERT_TRUE(f.sc.reuseCert(shop, "blog", w.ID));
  ASSERT_EQ(shop.TLS.Certs.size(), 1u);
  const model::SiteCert& e = shop.TLS.Certs[0];
  EXPECT_EQ(e.Label, "Custom certificate — reused from blog.example.test");
  // Both sites now name the same file: the certificate is shared by its path, not copied.
  EXPECT_EQ(e.CertFile, w.CertFile);
  EXPECT_EQ(shop.TLS.ActiveID, e.ID);
  EXPECT_EQ(shop.TLS.Mode, "custom");
  EXPECT_EQ(shop.TLS.CertFile, w.CertFile);
  // The blog's files now count as shared: deleting its entry keeps them for the shop.
  f.sites["shop"] = shop;
  // The store was made before the shop took the certificate. The files survive because the sites
  // are asked for when the entry is deleted, not when the store is made.
  store.deleteCert(blog, w.ID);
  EXPECT_TRUE(base::Exists(w.CertFile));
}

TEST(SiteCerts, ReuseOfACertificateFromBeforeTheListInTheHomeCopiesIt) {
  ReuseFixture f;
  std::string home = f.tmp.path() + "/home/alice";
  auto pem = *tlsutil::GenerateSelfSigned({"*.example.test"});
  ASSERT_TRUE(base::WriteFileAtomic(home + "/old.crt", pem.cert, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/old.key", pem.key, 0600));
  model::Site& old = f.add("old", "old.example.test", "alice");
  // The source has its paths set but serves nothing; its certificate can be reused all the same.
  old.TLS.Mode = "none";
  old.TLS.CertFile = home + "/old.crt";
  old.TLS.KeyFile = home + "/old.key";
  model::Site shop = f.add("shop", "shop.example.test", "alice");
  ASSERT_TRUE(f.sc.reuseCert(shop, "old", "legacy"));
  const model::SiteCert& e = shop.TLS.Certs.at(0);
  EXPECT_EQ(e.Type, "custom");  // served, although the source serves nothing
  // There is no entry to take a label from, so the certificate's subject is used in its place.
  EXPECT_EQ(e.Label, "*.example.test — reused from old.example.test");
  // Tests for a prefix: rfind from position 0 can match at the start only. The added slash keeps a
  // directory whose name merely begins alike from passing.
  EXPECT_EQ(e.CertFile.rfind(f.sc.sslDirOf(shop) + "/", 0), 0u) << e.CertFile;
  EXPECT_EQ(base::ReadFile(e.KeyFile).value_or(""), pem.key);
  // A home file that is a link is never read for another site.
  model::Site other = f.add("other", "other.example.test", "alice");
  // Just the key is replaced by a link; old.crt remains a plain file that covers the new site, so
  // the failure comes from the key.
  std::filesystem::remove(home + "/old.key");
  std::filesystem::create_symlink("/etc/shadow", home + "/old.key");
  auto r = f.sc.reuseCert(other, "old", "legacy");
  EXPECT_FALSE(r);
  EXPECT_TRUE(other.TLS.Certs.empty());
}

}  // namespace
}  // namespace panel::certs
