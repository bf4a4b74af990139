#pragma once
// The DNS records of the mail service: a domain's mail mode records (MX, the own host's address
// record and the mail-client discovery records) and its sender authentication records (SPF,
// DKIM and DMARC). Each writer edits the zone through dns::Manager::ModifyRecords, which reads
// and replaces the zone's records under its lock, and removes only the records it owns, so the
// two writers, a hand-made record and an ACME challenge never drop one another.
//
//   TRY(mail::applyMailDNS(dns, md, oldOwnHost, {.serverHost = host, .mailIP = ip}));
//   TRY(mail::applyMailAuthDNS(dns, md, spfIPs));

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/dns/provider.h"
#include "internal/model/mail.h"

namespace panel::config {
struct Config;
}
namespace panel::dns {
class Manager;
}

namespace panel::mail {

// The server's mail host name: [mail] hostname when not blank, else [panel] hostname.
std::string serverMailHost(const config::Config& cfg);
// The domain's own mail host: mailhost, or the domain when that is empty.
std::string ownHost(const model::MailDomain& md);
// name with one trailing "." removed.
std::string withoutDot(std::string_view name);
// name with one trailing "." added when missing.
std::string withDot(std::string_view name);

// The label of host inside zone: "@" for the zone itself, the part in front of "." + zone for a
// name below it; nothing for any other name. Exact (case-sensitive) comparison, both names
// without one trailing dot.
std::optional<std::string> labelInZone(std::string_view host, std::string_view zone);

struct MailDNSFacts {
  std::string serverHost;  // the server's mail host name
  std::string mailIP;      // the domain's mail address; may be empty
};

// The mode's records for md in zone (MX and the own host's address record, then the discovery
// records); the label of an own host's address record is added to labels.
std::vector<dns::RR> mailModeRecords(const model::MailDomain& md, std::string_view zone,
                                     const MailDNSFacts& facts, std::set<std::string>& labels);
// The records the mail mode writer keeps from rows: all but the locked ones, every apex MX,
// address records named by a label of labels or "autoconfig"/"autodiscover", and the three
// discovery SRV records.
std::vector<dns::RR> filterMailModeKeep(const std::vector<dns::RR>& rows,
                                        const std::set<std::string>& labels);
// Publishes md's mode records into the zone of its domain; oldOwnHost (possibly empty) is the
// own host the stored record had, whose address record goes.
base::Result<void> applyMailDNS(dns::Manager& dns, const model::MailDomain& md,
                                std::string_view oldOwnHost, const MailDNSFacts& facts);
// The own host a stored record had in mode "own"; empty in any other mode.
std::string oldOwnHost(const std::optional<model::MailDomain>& stored);
// Re-publishes the mode records of every master zone with a "server" or "own" mail domain, in
// zone-name order; a failure is a "!! mail DNS <zone>: <error>" line in log.
void reapplyAllMailDNS(dns::Manager& dns, const std::vector<model::MailDomain>& domains,
                       const std::function<MailDNSFacts(const model::MailDomain&)>& facts,
                       base::Writer& log);

// --- SPF, DKIM, DMARC ---

// "v=spf1 a mx", the addresses as ip4:/ip6: mechanisms, the extras, "~all".
std::string spfValue(const model::MailDomain& md, const std::vector<std::string>& ips);
// The extras trimmed, or the refusal text: one line, no quotes, at most 255 bytes, letters,
// digits and " .:-/+_~=?" only.
std::pair<std::string, std::string> sanitizeSPFExtra(std::string_view text);
// "v=DKIM1; k=rsa; p=" + key, in quoted pieces of 255 bytes once it is 256 bytes or longer.
std::string dkimTXT(std::string_view publicKey);
std::string dkimSelector(const model::MailDomain& md);  // "mail" when empty
std::string dkimRecordName(const model::MailDomain& md);
std::string dmarcRua(const model::MailDomain& md);
// The bare address of a report address ("Reports <a@b>" gives "a@b"); nothing when the text
// is not one address.
std::optional<std::string> parseMailAddress(std::string_view text);
std::string dmarcValue(const model::MailDomain& md);
// The records the authentication writer keeps: all but the locked ones, the apex SPF records
// whose text (quotes aside) is one of ownSPF, every "_dmarc" TXT and every TXT named dkimName.
// An SPF record the panel did not write stays.
std::vector<dns::RR> filterMailAuthKeep(const std::vector<dns::RR>& rows, std::string_view dkimName,
                                        const std::set<std::string>& ownSPF);
// The SPF, DKIM and DMARC records md publishes, each only under its condition.
std::vector<dns::RR> mailAuthRecords(const model::MailDomain& md,
                                     const std::vector<std::string>& spfIPs);
// What a publish did with the apex SPF record.
struct MailAuthPublished {
  // The text of an SPF record the panel did not write that stays in the zone while md wants
  // the panel's own: a domain holds one SPF record, so the panel's was not published.
  std::string keptSPF;
};
// The SPF texts the panel counts as its own for md: the value it publishes now and the one it
// last published (md.SPFRecord).
std::set<std::string> ownSPFTexts(const model::MailDomain& md,
                                  const std::vector<std::string>& spfIPs);
// The apex SPF records of a zone as the panel sees them for md: whether the panel's own stands
// there, and the text (quotes aside) of the first one it did not write, empty when none.
struct SPFInZone {
  bool own = false;
  std::string foreign;
};
SPFInZone spfInZone(const model::MailDomain& md, const std::vector<std::string>& spfIPs,
                    const std::vector<dns::RR>& rows);
// Publishes md's records into the zone of its domain. The panel replaces only the SPF record it
// wrote itself (md.SPFRecord, or one equal to the value it publishes now); md.SPFRecord is set
// to what now stands there for the panel, and the caller saves md when it changed.
base::Result<MailAuthPublished> applyMailAuthDNS(dns::Manager& dns, model::MailDomain& md,
                                                 const std::vector<std::string>& spfIPs);
// The job log's line for a kept SPF record: "!! SPF of <domain>: ...".
std::string keptSPFLine(std::string_view domain, std::string_view keptSPF);

}  // namespace panel::mail
