/*
 * Builds a mail domain's DNS records from its settings and swaps them into its zone through
 * dns::Manager::ModifyRecords. Both writers follow one pattern: a filter drops the rows that
 * writer owns, then freshly built ones are appended. applyMailDNS covers MX, host address and
 * discovery records by mode; applyMailAuthDNS covers SPF, DKIM and DMARC. md.SPFRecord carries
 * state from one SPF publish to the next, so an earlier text is still recognised after the
 * addresses change.
 */
#include "internal/mail/maildns.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/dns/zone.h"

namespace panel::mail {
namespace {

constexpr int64_t kTTL = 3600;
// These must match the SRV names mailModeRecords builds. filterMailModeKeep drops old rows by this
// list, so a name missing here would pile up with each publish.
constexpr const char* kDiscoverySRV[] = {"_autodiscover._tcp", "_imaps._tcp", "_submission._tcp"};

dns::RR rr(std::string name, std::string type, std::string content) {
  return dns::RR{
      .Name = std::move(name), .Type = std::move(type), .TTL = kTTL, .Content = std::move(content)};
}

bool isAddressLabel(std::string_view name) {
  return name == "autoconfig" || name == "autodiscover";
}

bool isDiscoverySRV(std::string_view name) {
  return std::find(std::begin(kDiscoverySRV), std::end(kDiscoverySRV), name) !=
         std::end(kDiscoverySRV);
}

// The dot is left out because parseMailAddress checks its placement separately.
bool atext(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Works label by label within the DNS limits of 253 bytes for a name and 63 for a label. A
// leading, doubled or trailing dot yields an empty label and fails; a single label without a dot
// passes.
bool hostLabels(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  size_t pos = 0;
  while (true) {
    size_t dot = d.find('.', pos);
    std::string_view label = d.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return false;
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

// Searches the whole text rather than its start, so it matches both the quoted form read from a
// zone and the bare form rr builds.
bool isApexSPF(const dns::RR& r) {
  return r.Type == "TXT" && r.Name == "@" && r.Content.find("v=spf1") != std::string::npos;
}

// A TXT record's text without the one pair of quotes the DNS manager puts round it.
std::string unquotedTXT(std::string_view content) {
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (content.size() >= 2 && content.front() == '"' && content.back() == '"')
    content = content.substr(1, content.size() - 2);
  return std::string(content);
}

}  // namespace

std::string serverMailHost(const config::Config& cfg) {
  std::string host(base::TrimSpace(cfg.Mail.Hostname));
  return host.empty() ? cfg.Panel.Hostname : host;
}

std::string ownHost(const model::MailDomain& md) {
  return md.MailHost.empty() ? md.Domain : md.MailHost;
}

std::string withoutDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

std::string withDot(std::string_view name) {
  std::string out(name);
  if (!out.ends_with('.')) out += '.';
  return out;
}

std::optional<std::string> labelInZone(std::string_view host, std::string_view zone) {
  std::string h = withoutDot(host), z = withoutDot(zone);
  if (h.empty() || z.empty()) return std::nullopt;
  if (h == z) return "@";
  // The size test demands at least one character before the dot, and the dot in the suffix keeps
  // "otherexample.test" out of "example.test". For "mail.example.test" the label is 17 - 12 - 1 =
  // 4 characters long, "mail".
  if (h.size() > z.size() + 1 && h.ends_with("." + z)) return h.substr(0, h.size() - z.size() - 1);
  return std::nullopt;
}

// A mode other than the three handled here gives an empty list, which turns applyMailDNS into a
// plain removal of the old records.
std::vector<dns::RR> mailModeRecords(const model::MailDomain& md, std::string_view zone,
                                     const MailDNSFacts& facts, std::set<std::string>& labels) {
  std::vector<dns::RR> out;
  std::string target;
  if (md.Mode == "server") {
    target = withDot(facts.serverHost);
    out.push_back(rr("@", "MX", "10 " + target));
  } else if (md.Mode == "external") {
    for (const model::MailMX& mx : md.ExtMX)
      out.push_back(rr("@", "MX",
                       fmt::format("{} {}", mx.Priority > 0 ? mx.Priority : 10, withDot(mx.Host))));
  } else if (md.Mode == "own") {
    std::string own = ownHost(md);
    target = withDot(own);
    out.push_back(rr("@", "MX", "10 " + target));
    // The host gets an address record only when it lies below the zone: one at the apex would
    // touch the domain's own A record, and one outside cannot be named here.
    if (auto label = labelInZone(own, zone); label && *label != "@" && !facts.mailIP.empty()) {
      labels.insert(*label);
      out.push_back(rr(*label, "A", facts.mailIP));
    }
  }
  // Without a mail address the SRV records are left out along with the two A records, and the MX
  // stands alone.
  if ((md.Mode == "server" || md.Mode == "own") && !facts.mailIP.empty()) {
    out.push_back(rr("autoconfig", "A", facts.mailIP));
    out.push_back(rr("autodiscover", "A", facts.mailIP));
    // SRV content is priority, weight, port and target; the target's trailing dot makes it
    // absolute.
    out.push_back(rr("_autodiscover._tcp", "SRV", "0 0 443 " + target));
    out.push_back(rr("_imaps._tcp", "SRV", "0 0 993 " + target));
    out.push_back(rr("_submission._tcp", "SRV", "0 0 587 " + target));
  }
  return out;
}

std::vector<dns::RR> filterMailModeKeep(const std::vector<dns::RR>& rows,
                                        const std::set<std::string>& labels) {
  std::vector<dns::RR> keep;
  for (const dns::RR& r : rows) {
    if (r.Locked) continue;
    if (r.Type == "MX" && r.Name == "@") continue;
    // Only type A is matched, so a CNAME or AAAA row under the same label stays.
    if (r.Type == "A" && (labels.contains(r.Name) || isAddressLabel(r.Name))) continue;
    if (r.Type == "SRV" && isDiscoverySRV(r.Name)) continue;
    keep.push_back(r);
  }
  return keep;
}

base::Result<void> applyMailDNS(dns::Manager& dns, const model::MailDomain& md,
                                std::string_view oldOwnHost, const MailDNSFacts& facts) {
  std::string zone = withoutDot(md.Domain);
  return dns.ModifyRecords(zone, [&](std::vector<dns::RR>& rows) -> base::Result<void> {
    std::set<std::string> labels;
    // An own host equal to the domain maps to "@", and dropping that label would take the domain's
    // own A record with it.
    if (auto old = labelInZone(oldOwnHost, zone); old && *old != "@") labels.insert(*old);
    // Must run before the filter, since it adds the new own host's label to labels. In the reverse
    // order an A row already at that label would survive beside the fresh one.
    std::vector<dns::RR> fresh = mailModeRecords(md, zone, facts, labels);
    std::vector<dns::RR> out = filterMailModeKeep(rows, labels);
    out.insert(out.end(), fresh.begin(), fresh.end());
    rows = std::move(out);
    return {};
  });
}

std::string oldOwnHost(const std::optional<model::MailDomain>& stored) {
  if (!stored || stored->Mode != "own") return "";
  return ownHost(*stored);
}

void reapplyAllMailDNS(dns::Manager& dns, const std::vector<model::MailDomain>& domains,
                       const std::function<MailDNSFacts(const model::MailDomain&)>& facts,
                       base::Writer& log) {
  for (const dns::Zone& z : dns.Zones("")) {
    if (z.Type != "master") continue;
    std::string zone = withoutDot(z.Name);
    auto md = std::find_if(domains.begin(), domains.end(),
                           [&](const model::MailDomain& d) { return d.Domain == zone; });
    if (md == domains.end() || !md->OnServer()) continue;
    // Passing the current own host as the old one removes its address row even when facts give no
    // mail address and mailModeRecords adds no label. In "server" mode the domain itself is
    // passed, which maps to the apex and removes nothing.
    std::string old = md->Mode == "own" && !md->MailHost.empty() ? md->MailHost : md->Domain;
    if (auto done = applyMailDNS(dns, *md, old, facts(*md)); !done)
      (void)log.Write(fmt::format("!! mail DNS {}: {}\n", zone, done.error().message()));
  }
}

// --- SPF, DKIM, DMARC ---

std::string spfValue(const model::MailDomain& md, const std::vector<std::string>& ips) {
  std::string out = "v=spf1 a mx";
  for (const std::string& ip : ips)
    out += (ip.find(':') != std::string::npos ? " ip6:" : " ip4:") + ip;
  // Extras go before "~all" because SPF evaluation stops at "all" and ignores mechanisms after it.
  if (std::string_view extra = base::TrimSpace(md.SPFExtra); !extra.empty())
    out += " " + std::string(extra);
  return out + " ~all";
}

// The clean text comes first, the error second. Blank input gives two empty strings and is
// accepted, so callers must test the error, not the text.
std::pair<std::string, std::string> sanitizeSPFExtra(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {"", ""};
  if (t.find_first_of("\r\n\"") != std::string_view::npos)
    return {"", "SPF additions must be a single line without quotes"};
  if (t.size() > 255) return {"", "SPF additions are too long (max 255 characters)"};
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" .:-/+_~=?").find(c) != std::string_view::npos;
    if (!ok) {
      // A byte from 0x80 up is only part of a UTF-8 character and cannot be printed alone, so it
      // is shown as hex: "é" is reported by its first byte, \xc3.
      std::string shown = c == '\t' ? "\"\\t\""
                          : static_cast<unsigned char>(c) >= 0x80
                              ? fmt::format("\"\\x{:02x}\"", static_cast<unsigned char>(c))
                          : c == '\\' ? "\"\\\\\""
                                      : fmt::format("\"{}\"", c);
      return {"", "SPF additions contain an invalid character: " + shown};
    }
  }
  return {std::string(t), ""};
}

// A DNS character string holds at most 255 bytes, hence the split. The prefix takes 18, so a
// 392-byte key makes 410 bytes, cut into 255 and 155.
std::string dkimTXT(std::string_view publicKey) {
  std::string t = "v=DKIM1; k=rsa; p=" + std::string(publicKey);
  if (t.size() < 256) return t;
  std::string out;
  std::string_view rest = t;
  // Stopping below 256 leaves 1 to 255 bytes for the last piece: 510 bytes give two full pieces
  // and no empty third.
  while (rest.size() >= 256) {
    out += "\"" + std::string(rest.substr(0, 255)) + "\" ";
    rest.remove_prefix(255);
  }
  return out + "\"" + std::string(rest) + "\"";
}

std::string dkimSelector(const model::MailDomain& md) {
  return md.DKIMSelector.empty() ? "mail" : md.DKIMSelector;
}

std::string dkimRecordName(const model::MailDomain& md) { return dkimSelector(md) + "._domainkey"; }

std::string dmarcRua(const model::MailDomain& md) {
  std::string rua(base::TrimSpace(md.DMARCRua));
  if (!rua.empty()) return rua;
  return "postmaster@" + withoutDot(md.Domain);
}

std::optional<std::string> parseMailAddress(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (size_t open = t.rfind('<'); open != std::string_view::npos) {
    if (!t.ends_with('>')) return std::nullopt;
    std::string_view name = base::TrimSpace(t.substr(0, open));
    for (char c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '@')
        return std::nullopt;
    t = t.substr(open + 1, t.size() - open - 2);
  }
  size_t at = t.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view local = t.substr(0, at), domain = t.substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return std::nullopt;
  for (char c : local)
    if (!atext(c) && c != '.') return std::nullopt;
  if (!hostLabels(domain)) return std::nullopt;
  return std::string(t);
}

std::string dmarcValue(const model::MailDomain& md) {
  std::string policy = base::TrimSpace(md.DMARCPolicy).empty() ? "none" : md.DMARCPolicy;
  // The record carries the bare address: a display name or its brackets would break the tag.
  std::string rua = dmarcRua(md);
  if (auto bare = parseMailAddress(rua)) rua = *bare;
  return "v=DMARC1; p=" + policy + "; rua=mailto:" + rua + "; fo=1";
}

std::vector<dns::RR> filterMailAuthKeep(const std::vector<dns::RR>& rows, std::string_view dkimName,
                                        const std::set<std::string>& ownSPF) {
  std::vector<dns::RR> keep;
  for (const dns::RR& r : rows) {
    if (r.Locked) continue;
    if (r.Type == "TXT") {
      // The whole text must match, so a panel record that was later edited by hand counts as
      // foreign and stays.
      if (isApexSPF(r) && ownSPF.contains(unquotedTXT(r.Content))) continue;
      if (r.Name == "_dmarc" || r.Name == dkimName) continue;
    }
    keep.push_back(r);
  }
  return keep;
}

// SPF must stay first in this list; applyMailAuthDNS depends on it.
std::vector<dns::RR> mailAuthRecords(const model::MailDomain& md,
                                     const std::vector<std::string>& spfIPs) {
  std::vector<dns::RR> out;
  if (md.SPF && !spfIPs.empty()) out.push_back(rr("@", "TXT", spfValue(md, spfIPs)));
  if (!md.DKIMPublic.empty()) out.push_back(rr(dkimRecordName(md), "TXT", dkimTXT(md.DKIMPublic)));
  if (!md.DMARCPolicy.empty()) out.push_back(rr("_dmarc", "TXT", dmarcValue(md)));
  return out;
}

// The current value is included even with md.SPF off, so switching SPF off still finds the row to
// remove. md.SPFRecord covers a row written before the addresses or extras changed.
std::set<std::string> ownSPFTexts(const model::MailDomain& md,
                                  const std::vector<std::string>& spfIPs) {
  std::set<std::string> own = {spfValue(md, spfIPs)};
  if (!md.SPFRecord.empty()) own.insert(md.SPFRecord);
  return own;
}

SPFInZone spfInZone(const model::MailDomain& md, const std::vector<std::string>& spfIPs,
                    const std::vector<dns::RR>& rows) {
  std::set<std::string> own = ownSPFTexts(md, spfIPs);
  SPFInZone out;
  for (const dns::RR& r : rows) {
    if (!isApexSPF(r)) continue;
    std::string text = unquotedTXT(r.Content);
    if (own.contains(text))
      out.own = true;
    else if (out.foreign.empty())
      out.foreign = std::move(text);
  }
  return out;
}

base::Result<MailAuthPublished> applyMailAuthDNS(dns::Manager& dns, model::MailDomain& md,
                                                 const std::vector<std::string>& spfIPs) {
  std::set<std::string> own = ownSPFTexts(md, spfIPs);
  MailAuthPublished done;
  std::string standing;  // the panel's SPF text in the zone once the write is done
  TRY(dns.ModifyRecords(
      withoutDot(md.Domain), [&](std::vector<dns::RR>& rows) -> base::Result<void> {
        // Both results are reset here so that a repeated run of the callback would start afresh.
        done = {};
        standing.clear();
        std::vector<dns::RR> out = filterMailAuthKeep(rows, dkimRecordName(md), own);
        // This iterator is valid only until out grows. The loop reads it for the SPF record alone,
        // which mailAuthRecords lists first, so no push_back has happened by then.
        auto foreign = std::find_if(out.begin(), out.end(), isApexSPF);
        for (dns::RR& r : mailAuthRecords(md, spfIPs)) {
          if (isApexSPF(r)) {
            if (foreign != out.end()) {
              done.keptSPF = unquotedTXT(foreign->Content);
              continue;
            }
            standing = r.Content;
          }
          out.push_back(std::move(r));
        }
        rows = std::move(out);
        return {};
      }));
  // A failed write has already returned through TRY and left md untouched. An empty standing
  // clears the remembered text: SPF is off, there are no addresses, or a foreign record was kept.
  md.SPFRecord = standing;
  return done;
}

std::string keptSPFLine(std::string_view domain, std::string_view keptSPF) {
  return fmt::format(
      "!! SPF of {}: the zone holds an SPF record the panel did not write ({}); it is kept and "
      "the panel's is not published. Remove it in the DNS records to let the panel publish its "
      "own, or copy its mechanisms into the SPF additions first.",
      domain, keptSPF);
}

}  // namespace panel::mail
