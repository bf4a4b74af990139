/*
 * Serves the SSL overview page and hands out single certificates as JSON, as a file or as a zip.
 * For the page, handleSSL calls overview, which loads the account's sites, builds one group of
 * rows per site, adds the certificate inventory from userCerts and, for administrators, the state
 * of the renewals; ToValue then turns it all into template data. The two endpoints for single
 * certificates first pass through unnamed and lookup, which settle whether the request is complete
 * and whether the session may see the site. File contents are read through SiteCerts, on behalf of
 * the site they belong to.
 */
#include "internal/server/certs/certlib.h"
#include "internal/server/certs/ssl.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <map>
#include <memory>

#include "internal/acme/acme.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/server/certs/pem_file.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"

namespace panel::server {
namespace {


// Indexed by the month less one, as civil months count from 1.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};


// Carries an inventory row over to the template. Each site keeps its own Active flag, because one
// certificate may be in use on one site and merely listed on another.
tmpl::Value managerRow(const certs::CertManagerRow& r) {
  tmpl::List sites;
  for (const auto& s : r.Sites)
    sites.emplace_back(tmpl::Map{{"Domain", s.Domain}, {"Active", s.Active}});
  // What the overview's filter box matches: issuer, owner, status, host names, applied sites.
  std::string filter = r.Issuer + " " + r.Owner + " " + r.Status;
  for (const std::string& h : r.Hostnames) filter += " " + h;
  for (const auto& s : r.Sites) filter += " " + s.Domain;
  return tmpl::Map{{"Key", r.Key},
                   {"Filter", base::ToLower(filter)},
                   {"Type", r.Type},
                   {"Issuer", r.Issuer},
                   {"Hostnames", stringList(r.Hostnames)},
                   {"From", r.From},
                   {"To", r.To},
                   {"Created", r.Created},
                   {"Status", r.Status},
                   {"Trusted", r.Trusted},
                   {"Warn", r.Warn},
                   {"Expired", r.Expired},
                   {"IsCSR", r.IsCSR},
                   {"Owner", r.Owner},
                   {"Sites", std::move(sites)},
                   {"ActiveOnAny", r.ActiveOnAny},
                   {"RepSiteID", r.RepSiteID},
                   {"RepCertID", r.RepCertID},
                   {"HasKey", r.HasKey},
                   {"HasChain", r.HasChain},
                   {"HasCSR", r.HasCSR},
                   {"MailEligible", r.MailEligible},
                   {"MailReason", r.MailReason},
                   {"MailOnly", r.MailOnly},
                   {"MailDomain", r.MailDomain}};
}

// A zip of the named texts, each deflated.
base::Result<std::string> zipOf(const std::vector<std::pair<std::string, std::string>>& files) {
  // Declared before the archive handle and so destroyed after it: freeing an archive that is still
  // open may flush more bytes into this string.
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_set_format_zip(a.get());
  archive_write_zip_set_compression_deflate(a.get());
  // Captures nothing, so that it converts to the C callback; the output string arrives as the
  // client data instead. Returning n tells libarchive that all bytes were taken.
  auto write = [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a.get(), &out, nullptr, write, nullptr) != ARCHIVE_OK)
    return base::Err("zip: {}", archive_error_string(a.get()));
  int64_t now = base::Time::Now().Unix();
  for (const auto& [name, text] : files) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    // The size has to be known before the header is written, and libarchive takes no more data for
    // the entry than this.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(text.size()));
    archive_entry_set_filetype(e.get(), AE_IFREG);
    // The entries can hold private keys, so they unpack readable by their owner only.
    archive_entry_set_perm(e.get(), 0600);
    archive_entry_set_mtime(e.get(), now, 0);
    // Anything but ARCHIVE_OK counts as failure, so a mere warning about an entry also ends the
    // zip with an error.
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
        archive_write_data(a.get(), text.data(), text.size()) < 0)
      return base::Err("zip: {}", archive_error_string(a.get()));
  }
  // Closing writes the zip's central directory, without which the archive cannot be opened
  // normally. It is done explicitly because an error in the freeing destructor would go unseen.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return base::Err("zip: {}", archive_error_string(a.get()));
  return out;
}

}  // namespace

// The fifth of March at 07:09 reads "5 Mar 07:09 UTC". The zero time stands for a check that has
// not happened yet.
std::string renewCheckText(const base::Time& t) {
  if (t.IsZero()) return "never";
  auto c = t.UTC().ToCivil();
  return fmt::format("{} {} {:02d}:{:02d} UTC", c.day, kMonths[c.month - 1], c.hour, c.minute);
}

// Gives "5 Mar 2025". The zero time is not treated specially, so callers ask only when there is an
// expiry to show.
std::string renewExpiryText(const base::Time& t) {
  auto c = t.UTC().ToCivil();
  return fmt::format("{} {} {:04d}", c.day, kMonths[c.month - 1], c.year);
}

// Adds to the library's own map instead of nesting it, so the template finds Sites, User and the
// rest at the top level beside Manager and Renew.
tmpl::Value ToValue(const SSLOverview& v) {
  tmpl::Map m = ToValue(v.lib).AsMap();
  tmpl::List rows;
  for (const auto& r : v.Manager) rows.push_back(managerRow(r));
  m["Manager"] = std::move(rows);
  m["Renew"] = tmpl::Map{{"Show", v.Renew.Show},           {"Certs", v.Renew.Certs},
                         {"LastCheck", v.Renew.LastCheck}, {"NextExpiry", v.Renew.NextExpiry},
                         {"DaysLeft", v.Renew.DaysLeft},   {"Err", v.Renew.Err},
                         {"Failed", v.Renew.Failed}};
  return m;
}

// For callers without a file reader of their own; the sites are loaded by the other overload.
std::vector<certs::CertManagerRow> SSLPages::userCerts(
    const std::function<std::string(std::string_view)>& T, const std::string& user) {
  certs::SiteCerts::Files files(deps.siteCerts);
  return userCerts(T, user, files);
}

// Uses the caller's sites when given and loads them otherwise. If loading fails the inventory is
// built without sites, and certificates used by mail can still appear.
std::vector<certs::CertManagerRow> SSLPages::userCerts(
    const std::function<std::string(std::string_view)>& T, const std::string& user,
    certs::SiteCerts::Files& files, const std::vector<model::Site>* listed) {
  // Lives at function level because listed may point to it until the inventory has been built.
  std::vector<model::Site> list;
  if (!listed) {
    auto sites = deps.siteCerts.d().sites(user);
    if (sites) list = std::move(*sites);
    listed = &list;
  }
  std::map<std::string, base::Result<certs::CertClass>, std::less<>> seen;
  auto classOf = [&](const model::Site& s, const std::string& path) {
    // The owner is part of the key because files are read on behalf of a site's account, so the
    // same path need not give the same result for two accounts. Owner "bob" and path "/x/c.pem"
    // give "bob", a line break and "/x/c.pem".
    std::string key = s.Owner + "\n" + path;
    if (auto it = seen.find(key); it != seen.end()) return it->second;
    // Stays in place when the file cannot be read, while a parse error replaces it. Either is
    // remembered, so a bad file is tried once per call.
    base::Result<certs::CertClass> c = base::Err("unreadable");
    if (const certs::CertFacts* f = files.get(s, path)) c = certs::parseCertClass(f->text);
    return seen.emplace(key, std::move(c)).first->second;
  };
  const certs::SiteMail& mail = deps.siteCerts.d().mail;
  // The mail hook may be unset, which counts as no mail certificates.
  std::vector<certs::MailCertUse> mailCerts =
      mail.domainCerts ? mail.domainCerts(user) : std::vector<certs::MailCertUse>{};
  certs::InventoryInputs in{
      .classOf = classOf,
      .mailClassOf = [&](const certs::MailCertUse& m) -> base::Result<certs::CertClass> {
        // A mail domain's file is read as the files of its owner's sites are.
        model::Site owner;
        // classOf builds its key from the owner, so a file shared by a mail domain and a site of
        // the same account is parsed once.
        owner.Owner = m.Owner;
        return classOf(owner, m.CertFile);
      },
      .T = T,
      .suitable = mail.suitable,
      .now = base::Time::Now()};
  return certs::buildInventory(*listed, mailCerts, in);
}

// Gathers everything the page shows in one pass. Failures to load sites or read files do not end
// it: the page then simply has fewer groups or emptier rows.
SSLOverview SSLPages::overview(const i18n::Catalog& T, const std::string& user, bool isAdmin) {
  SSLOverview v;
  v.lib.IsAdmin = isAdmin;
  v.lib.User = user;
  if (isAdmin && deps.accountNames) v.lib.Users = deps.accountNames();
  certs::SiteCerts& sc = deps.siteCerts;
  auto loaded = sc.d().sites(user);
  std::vector<model::Site> sites = loaded ? std::move(*loaded) : std::vector<model::Site>{};
  // Shared by the rows, the reuse candidates and the inventory below. It is declared before the
  // caches because their readers hold a reference to it.
  certs::SiteCerts::Files files(sc);
  // One cache per account: a path is read with its owner's home.
  std::map<std::string, CertCache, std::less<>> caches;
  base::Time now = base::Time::Now();
  for (const model::Site& s : sites) {
    auto it = caches.find(s.Owner);
    if (it == caches.end()) {
      // The reader keeps a copy of the first site seen for this owner and reads for all of that
      // owner's sites with it.
      it = caches
               .emplace(s.Owner, CertCache([&files, owner = s](
                                               const std::string& p) -> base::Result<std::string> {
                          if (const certs::CertFacts* f = files.get(owner, p)) return f->text;
                          return base::Err("{} is not readable", p);
                        }))
               .first;
    }
    CertCache& own = it->second;
    SiteCertGroup g;
    g.SiteID = s.ID;
    g.SiteDomain = s.Domain;
    g.Owner = s.Owner;
    g.Aliases = s.Aliases;
    g.WildcardOK = sc.wildcardOK(s);
    // An empty mode and "none" both mean that SSL is off.
    g.SSLOn = !s.TLS.Mode.empty() && s.TLS.Mode != "none";
    std::vector<model::SiteCert> entries = s.TLS.Certs;
    bool legacyActive = false;
    // A site from before the certificate list has only the paths in its TLS settings. It gets a
    // made-up entry with the ID "legacy", so that the page can show it like the others; nothing is
    // saved.
    if (entries.empty() && !s.TLS.CertFile.empty()) {
      model::SiteCert e;
      e.ID = "legacy";
      // Mode "letsencrypt" becomes the type as it is, while an empty mode or "none" gives
      // "custom".
      e.Type = s.TLS.Mode.empty() || s.TLS.Mode == "none" ? "custom" : s.TLS.Mode;
      e.Label = "Existing certificate";
      e.CertFile = s.TLS.CertFile;
      e.KeyFile = s.TLS.KeyFile;
      entries.push_back(e);
      // The made-up ID never comes from the record, so its active state is worked out here and
      // used in place of the ID comparison below.
      legacyActive = s.TLS.ActiveID.empty() && s.TLS.Mode != "none";
    }
    for (const model::SiteCert& e : entries) {
      bool active = e.ID == "legacy" ? legacyActive : e.ID == s.TLS.ActiveID;
      CertLibRow row = certRow(T, own, e, active, s.Domain);
      // Judged by the names the row shows, which certRow may have taken from the common name or
      // the site's domain.
      certs::MailCheck m = sc.d().mail.suitable(row.Hostnames, s.Domain);
      row.MailEligible = m.OK;
      row.MailReason = m.Reason;
      g.Certs.push_back(std::move(row));
    }
    // Has to follow the loop, as it looks for the active one among the finished rows.
    fillActive(g);
    // Takes the whole site list, since candidates come from the owner's other sites.
    g.Reusable = certs::reuseCandidates(s, sites, files.fn(), now);
    v.lib.Sites.push_back(std::move(g));
  }
  // Passes on the sites and the file reader already at hand, so the sites are not loaded a second
  // time.
  v.Manager =
      userCerts([&T](std::string_view k) { return T.T(std::string(k)); }, user, files, &sites);
  // The renewal box needs an administrator, a source for the snapshot and the acme.sh program on
  // disk; otherwise Show stays false and the remaining fields keep their defaults.
  if (isAdmin && deps.renewSnapshot && base::Exists(acme::kProgram)) {
    auto snap = deps.renewSnapshot();
    v.Renew.Show = true;
    v.Renew.LastCheck = renewCheckText(snap.LastCheck);
    v.Renew.Err = snap.Err;
    v.Renew.Failed = fmt::format("{}", fmt::join(snap.Failed, ", "));
    certs::Expiry x = deps.soonestExpiry ? deps.soonestExpiry() : certs::Expiry{};
    v.Renew.Certs = x.Count;
    // With no certificate counted, Soonest means nothing, so the expiry and the days are left
    // unset.
    if (x.Count > 0) {
      v.Renew.NextExpiry = renewExpiryText(x.Soonest);
      // Whole days, cut off twice by integer division: 200000 seconds are 55 hours and so 2 days.
      // Less than a day, left or overdue, shows as 0.
      v.Renew.DaysLeft = (x.Soonest.Unix() - base::Time::Now().Unix()) / 3600 / 24;
    }
  }
  return v;
}

// Only an administrator chooses the account through the query; for others a "user" parameter is
// ignored and the account they act as is used.
void SSLPages::handleSSL(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  auto T = i18n::For(page.Lang);
  std::string user = page.IsAdmin ? r.URL.Query().Get("user") : page.ActingAs;
  SSLOverview v = overview(*T, user, page.IsAdmin);
  std::string jobID(base::TrimSpace(r.URL.Query().Get("job")));
  // An unknown or missing job ID is no error; the page is then shown without a job.
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    v.lib.JobID = j->ID;
    v.lib.JobTitle = j->Title;
  }
  page.Body = ToValue(v);
  deps.kit.render(w, "sslcerts", page);
}

// Finds the site and the entry a request names, as copies. Missing parameters, an unknown site, a
// site of another account and an unknown certificate all give nothing, so the callers answer the
// same 404 for each.
std::optional<std::pair<model::Site, model::SiteCert>> SSLPages::lookup(httpd::Request& r,
                                                                        const auth::Session& s) {
  auto q = r.URL.Query();
  std::string siteID = q.Get("site"), certID = q.Get("cert");
  if (siteID.empty() || certID.empty()) return std::nullopt;
  auto site = deps.sites.Get(siteID);
  if (!site) return std::nullopt;
  if (!s.IsAdmin() && site->Owner != s.User) return std::nullopt;
  // Goes through siteCertList and not the raw list of the record, as the manager's actions do when
  // they look up an ID.
  for (const model::SiteCert& e : certs::siteCertList(*site))
    if (e.ID == certID) return std::make_pair(*site, e);
  return std::nullopt;
}

// A request that names no site or no certificate asks for nothing that could exist.
static bool unnamed(httpd::ResponseWriter& w, httpd::Request& r) {
  // Returns true once it has written the 400, and the caller must then stop without writing
  // anything more.
  auto q = r.URL.Query();
  if (!q.Get("site").empty() && !q.Get("cert").empty()) return false;
  httpd::Error(w, "name a site and a certificate", 400);
  return true;
}

void SSLPages::handleSSLContent(httpd::ResponseWriter& w, httpd::Request& r,
                                const auth::Session& s) {
  // The reply includes the private key, so both checks have to come before any file is read.
  if (unnamed(w, r)) return;
  auto found = lookup(r, s);
  if (!found) return certNotFound(w);
  const auto& [site, e] = *found;
  // A path that is unset or cannot be read becomes an empty text, so the reply has all four keys
  // in any case.
  auto text = [&](const std::string& path) -> std::string {
    if (path.empty()) return "";
    auto t = deps.siteCerts.readFile(site, path);
    return t ? std::move(*t) : "";
  };
  writeJSON(w, std::map<std::string, std::string>{{"cert", text(e.CertFile)},
                                                  {"chain", text(e.ChainFile)},
                                                  {"csr", text(e.CSRFile)},
                                                  {"key", text(e.KeyFile)}});
}

void SSLPages::handleSSLDownload(httpd::ResponseWriter& w, httpd::Request& r,
                                 const auth::Session& s) {
  if (unnamed(w, r)) return;
  auto found = lookup(r, s);
  if (!found) return certNotFound(w);
  const auto& [site, e] = *found;
  std::string part = r.URL.Query().Get("part");
  certs::SiteCerts& sc = deps.siteCerts;
  if (part == "zip") {
    std::vector<std::pair<std::string, std::string>> files;
    // Files that are unset or unreadable are left out, so the zip may hold fewer than four. For
    // the site "a.test" the certificate is named "a.test.crt".
    auto add = [&](const std::string& path, const char* suffix) {
      if (path.empty()) return;
      if (auto t = sc.readFile(site, path)) files.emplace_back(site.Domain + suffix, *t);
    };
    add(e.CertFile, ".crt");
    add(e.KeyFile, ".key");
    add(e.ChainFile, ".ca-bundle");
    add(e.CSRFile, ".csr");
    // The zip is finished in memory before any header is set, which leaves room for a 500 if it
    // fails.
    auto zip = zipOf(files);
    if (!zip) return httpd::Error(w, zip.error().message(), 500);
    w.Header().Set("Content-Type", "application/zip");
    w.Header().Set("Content-Disposition",
                   "attachment; filename=" + base::Quote(site.Domain + "-ssl.zip"));
    w.WriteHeader(200);
    (void)w.Write(*zip);
    return;
  }
  std::string path, suffix;
  // Any other part leaves the path empty and ends in the 404 below, as does a part the entry
  // lacks. The signing request can be had through the zip only.
  if (part == "crt") path = e.CertFile, suffix = ".crt";
  if (part == "key") path = e.KeyFile, suffix = ".key";
  if (part == "chain") path = e.ChainFile, suffix = ".ca-bundle";
  if (path.empty()) return certNotFound(w);
  // The reader holds references to locals of this function, which is fine because servePEMDownload
  // calls it before returning.
  servePEMDownload(w, r, path, site.Domain + suffix, "application/x-pem-file",
                   [&sc, &site](const std::string& p) -> base::Result<PEMFile> {
                     PEMFile f;
                     f.data = TRY(sc.readFile(site, p));
                     struct stat st {};
                     // lstat takes the time of the path itself and does not follow a link. When it
                     // fails the time stays 0 and the file is served all the same.
                     if (::lstat(p.c_str(), &st) == 0) f.mtimeSec = st.st_mtime;
                     return f;
                   });
}

}  // namespace panel::server
