/*
 * Reads one PEM certificate into its issuer, names, dates and fingerprint, and folds the entries
 * of many sites and mail domains into one row per distinct certificate. The first entry with a
 * given key fills the row; later ones add their site, raise the active flags and may move the
 * creation time back. Sites are folded before mail domains, because a mail certificate joins a row
 * that already has its fingerprint and opens a mail-only row otherwise. The rows are then sorted
 * by creation time.
 */
#include "internal/certs/inventory.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include "internal/base/strings.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

std::string nameText(X509_NAME* n) {
  if (!n) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), n, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // The pointer leads into memory the BIO owns, so the text is copied before the BIO is freed on
  // return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Gives an empty string both when the name has no such attribute and when its value cannot be
// converted to UTF-8. OpenSSL allocates the converted text, which is copied and then freed here.
std::string firstEntry(X509_NAME* n, int nid) {
  int i = X509_NAME_get_index_by_NID(n, nid, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string ymd(const base::Time& t) { return t.UTC().Date(); }

// The full creation time is kept beside the row, so two certificates of the same day still sort
// correctly although the row shows only the date.
struct Agg {
  CertManagerRow row;
  base::Time created;
  bool hasCreated = false;
};

}  // namespace

base::Result<CertClass> parseCertClass(std::string_view pem) {
  // Text ahead of the first PEM marker is skipped before OpenSSL reads the block.
  size_t begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos) return base::Err("not a PEM certificate");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data() + begin, static_cast<int>(pem.size() - begin)), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return base::Err("not a PEM certificate");
  auto info = TRY(tlsutil::CertInfo(pem));
  CertClass c;
  X509_NAME* issuer = X509_get_issuer_name(cert.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Self-signed here means that the issuer and subject names print the same.
  c.SelfSigned = nameText(issuer) == nameText(subject);
  std::string cn = firstEntry(issuer, NID_commonName);
  std::string org = firstEntry(issuer, NID_organizationName);
  std::string probe = cn + " " + org;
  std::transform(probe.begin(), probe.end(), probe.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  // Common name and organisation are searched together in upper case. An organisation "(STAGING)
  // Let's Encrypt" sets the flag, and the nine characters of its prefix are then cut, which leaves
  // "Let's Encrypt" for display.
  c.Staging = probe.find("STAGING") != std::string::npos || probe.find("FAKE") != std::string::npos;
  std::string name = org.empty() ? cn : org;
  if (name.starts_with("(STAGING)")) name = name.substr(9);
  c.Issuer = c.SelfSigned ? "Self-signed" : std::string(base::TrimSpace(name));
  c.DNSNames = info.DNSNames;
  c.NotBefore = info.NotBefore;
  c.NotAfter = info.NotAfter;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert.get(), EVP_sha256(), md, &n);
  c.Fingerprint.reserve(64);
  for (unsigned int i = 0; i < n; ++i) c.Fingerprint += fmt::format("{:02x}", md[i]);
  return c;
}

std::string certMetaKey(const model::SiteCert& e, const base::Result<CertClass>* cls) {
  // A null cls counts as not classified. A pending request with the file a.csr gets the key
  // "x|csr|a.csr|", which cannot equal a fingerprint because "x" is not a hex digit.
  if (!e.CertFile.empty() && cls && *cls) return (*cls)->Fingerprint;
  return "x|" + e.Type + "|" + e.CSRFile + "|" + e.CertFile;
}

std::vector<CertManagerRow> buildInventory(const std::vector<model::Site>& sites,
                                           const std::vector<MailCertUse>& mail,
                                           const InventoryInputs& in) {
  std::map<std::string, Agg, std::less<>> aggs;
  // The map sorts by key, so the order of discovery is kept separately for the stable sort at the
  // end.
  std::vector<std::string> order;
  auto status = [&](CertManagerRow& r, const std::string& key) {
    r.Status = in.T(key);
    // Trusted and Warn both follow from the key, so every status except the trusted one warns, the
    // custom and mail-only ones included.
    r.Trusted = key == "cert.status_trusted";
    r.Warn = !r.Trusted;
  };
  for (const model::Site& s : sites) {
    for (const model::SiteCert& e : siteCertList(s)) {
      // Without an ActiveID only the "legacy" entry can be active, and only while the site's mode
      // is set and is not "none".
      bool active = s.TLS.ActiveID.empty()
                        ? e.ID == "legacy" && !s.TLS.Mode.empty() && s.TLS.Mode != "none"
                        : s.TLS.ActiveID == e.ID;
      base::Result<CertClass> cls = base::Err("no certificate");
      if (!e.CertFile.empty()) cls = in.classOf(s, e.CertFile);
      std::string key = certMetaKey(e, &cls);
      auto [it, fresh] = aggs.try_emplace(key);
      Agg& a = it->second;
      if (fresh) {
        order.push_back(key);
        CertManagerRow& r = a.row;
        r.Key = key;
        r.Type = e.Type;
        r.IsCSR = e.Type == "csr" || e.CertFile.empty();
        r.Owner = s.Owner;
        r.RepSiteID = s.ID;
        r.RepCertID = e.ID;
        r.HasKey = !e.KeyFile.empty();
        r.HasChain = !e.ChainFile.empty();
        r.HasCSR = !e.CSRFile.empty();
        bool selfSigned = e.Type == "selfsigned";
        bool staging = false;
        if (cls) {
          r.Issuer = cls->SelfSigned ? in.T("cert.self_signed") : cls->Issuer;
          r.Hostnames = cls->DNSNames;
          if (!cls->NotBefore.IsZero()) {
            r.From = ymd(cls->NotBefore);
            r.To = ymd(cls->NotAfter);
          }
          r.Expired = cls->NotAfter < in.now;
          selfSigned = selfSigned || cls->SelfSigned;
          staging = cls->Staging;
        }
        MailCheck m = in.suitable ? in.suitable(r.Hostnames, s.Domain) : MailCheck{};
        r.MailEligible = m.OK;
        r.MailReason = m.Reason;
        // The order decides between overlapping states: an expired self-signed certificate shows
        // as expired, and a staging one from Let's Encrypt never reaches the trusted branch.
        if (r.IsCSR)
          status(r, "cert.status_pending");
        else if (r.Expired)
          status(r, "cert.status_expired");
        else if (selfSigned)
          status(r, "cert.status_selfsigned");
        else if (staging)
          status(r, "cert.status_staging");
        else if (e.Type == "letsencrypt")
          status(r, "cert.status_trusted");
        else
          status(r, "cert.status_custom");
      }
      // A site that lists the file twice (an entry and its reuse) is named once.
      auto same = std::find_if(a.row.Sites.begin(), a.row.Sites.end(),
                               [&](const CertSiteRef& u) { return u.Domain == s.Domain; });
      if (same == a.row.Sites.end()) {
        a.row.Sites.push_back({s.Domain, active});
      } else if (active) {
        // The flag is only ever raised, so an inactive second listing does not hide an active
        // first one.
        same->Active = true;
      }
      if (active) a.row.ActiveOnAny = true;
      // The earliest time wins: entries created on 3 May and 1 May leave 1 May.
      if (!e.Created.IsZero() && (!a.hasCreated || e.Created < a.created)) {
        a.created = e.Created;
        a.hasCreated = true;
      }
    }
  }
  for (const MailCertUse& m : mail) {
    if (m.CertFile.empty() || !in.mailClassOf) continue;
    auto cls = in.mailClassOf(m);
    // Unlike a site entry, a mail certificate that cannot be classified gets no row.
    if (!cls) continue;
    std::string ref = "✉ " + m.Domain;
    // The row may also come from an earlier mail domain; it then keeps that domain in MailDomain
    // and only gains a reference.
    if (auto it = aggs.find(cls->Fingerprint); it != aggs.end()) {
      it->second.row.Sites.push_back({ref, true});
      it->second.row.ActiveOnAny = true;
      continue;
    }
    Agg& a = aggs[cls->Fingerprint];
    order.push_back(cls->Fingerprint);
    CertManagerRow& r = a.row;
    r.Key = cls->Fingerprint;
    r.Type = "mail";
    r.Owner = m.Owner;
    r.Issuer = cls->SelfSigned ? in.T("cert.self_signed") : cls->Issuer;
    r.Hostnames = cls->DNSNames;
    if (!cls->NotBefore.IsZero()) {
      r.From = ymd(cls->NotBefore);
      r.To = ymd(cls->NotAfter);
    }
    r.Expired = cls->NotAfter < in.now;
    status(r, "cert.status_mailonly");
    r.MailOnly = true;
    r.MailDomain = m.Domain;
    r.Sites.push_back({ref, true});
    r.ActiveOnAny = true;
    if (!m.Updated.IsZero()) {
      a.created = m.Updated;
      a.hasCreated = true;
    }
  }
  std::vector<const Agg*> rows;
  rows.reserve(order.size());
  // Each key in order was added together with its map entry, so find succeeds, and the pointers
  // hold because nothing is inserted afterwards.
  for (const std::string& k : order) rows.push_back(&aggs.find(k)->second);
  std::stable_sort(rows.begin(), rows.end(), [](const Agg* a, const Agg* b) {
    // Dated rows go before undated ones, and two undated rows compare equal, which keeps their
    // order of discovery.
    if (a->hasCreated != b->hasCreated) return a->hasCreated;
    return a->hasCreated && b->created < a->created;
  });
  std::vector<CertManagerRow> out;
  out.reserve(rows.size());
  for (const Agg* a : rows) {
    out.push_back(a->row);
    if (a->hasCreated) out.back().Created = ymd(a->created);
  }
  return out;
}

}  // namespace panel::certs
