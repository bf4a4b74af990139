#pragma once
// Mail health checks, run on request: for one mail domain its records in the zone here, what a
// public resolver answers and the certificate the IMAPS service serves for its mail host; for
// the server its mail services, the six mail ports on loopback, the SMTPS certificate and the
// reverse DNS of the sending address. Every probe is bounded (5 s for the public lookups of a
// domain together, 3 s per port and per TLS probe, 5 s per PTR resolver) and every failure
// becomes a row; nothing here fails.
//
// Rows carry catalog keys with their arguments; the page translates them.
//
//   mail::MailHealth health({.cfg = cfg, .dns = dns, .mail = mail, .queryUnit = ...});
//   mail::MailHealthDomain d = health.checkMailDomain(record);
//   std::vector<mail::HealthRow> server = health.checkMailServer();

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/mail.h"

namespace panel::config {
class Store;
}
namespace panel::dns {
class Manager;
}

namespace panel::mail {

class Manager;

// A catalog key with its named arguments, or a text shown as it is (Raw, when Key is empty);
// neither: no text.
struct HealthText {
  std::string Key;
  std::vector<std::pair<std::string, std::string>> Args;
  std::string Raw;
};

struct HealthRow {
  HealthText Label;
  std::string Status;  // "ok", "warn" or "err"
  HealthText Detail;
  HealthText Fix;
};

struct MailHealthDomain {
  std::string Domain, Mode;
  std::vector<HealthRow> Rows;
  int64_t OK = 0, Warn = 0, Bad = 0;
};

// Whether the service manager knows the unit and whether it is active.
struct UnitStatus {
  bool Known = false;
  bool Active = false;
};

// The first record of the zone with exactly this name and type whose content contains text
// (any content when text is empty): its content.
using RecordFinder = std::function<std::optional<std::string>(
    std::string_view name, std::string_view type, std::string_view text)>;

// Whether a TCP connection to "host:port" opens within timeout; it is closed at once.
bool dialOpen(const std::string& address,
              std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The first certificate a TLS server at addr:port presents for the server name host, as PEM,
// without verifying it; connecting and the handshake together take at most timeout.
base::Result<std::string> probeServedCert(
    const std::string& addr, const std::string& host, int port,
    std::chrono::milliseconds timeout = std::chrono::seconds(3));

// One DNS question over UDP to server:port with recursion desired: the answer records of the
// type, in answer order, in presentation form (MX: "preference host."). Fails when nothing
// answers before deadline, or the answer is an error.
base::Result<std::vector<std::string>> dnsQuery(const std::string& server, int port,
                                                std::string_view name, std::string_view type,
                                                std::chrono::steady_clock::time_point deadline);

// The reverse name of an address ("4.3.2.1.in-addr.arpa", ip6.arpa nibbles); empty when it is
// not an address.
std::string reverseName(std::string_view address);

struct MailHealthDeps {
  config::Store& cfg;
  dns::Manager& dns;
  const Manager& mail;
  std::function<UnitStatus(const std::string& unit)> queryUnit;
  // The address mail leaves from; empty when not known.
  std::function<std::string()> sendIP;
  // The resolver the public rows ask, and the two the reverse-DNS row asks in order.
  std::string publicResolver = "1.1.1.1";
  std::vector<std::string> ptrResolvers = {"1.1.1.1", "8.8.8.8"};
  int dnsPort = 53;
  // How long the public rows' lookups may take together (one deadline for all of them).
  std::chrono::milliseconds publicLookupLimit{5000};
  // Where the mail services are probed.
  std::string probeAddr = "127.0.0.1";
};

class MailHealth {
 public:
  explicit MailHealth(MailHealthDeps deps) : deps(std::move(deps)) {}

  // [mail] hostname when not blank, else [panel] hostname.
  std::string mailHost() const;
  // A domain's client host: its own host in mode "own" (the domain when none), else mailHost.
  std::string mailAutoHost(const model::MailDomain& rec) const;

  MailHealthDomain checkMailDomain(const model::MailDomain& rec) const;
  std::vector<HealthRow> mailZoneDNSRows(const model::MailDomain& rec, const std::string& host,
                                         const base::Result<void>& zoneRead,
                                         const RecordFinder& find) const;
  HealthRow mailDKIMRow(const model::MailDomain& rec, const RecordFinder& find) const;
  std::vector<HealthRow> mailPublicDNSRows(const std::string& zone, const std::string& host,
                                           const std::string& mainIP) const;
  HealthRow mxWorldRow(std::chrono::steady_clock::time_point deadline, const std::string& zone,
                       const std::string& host) const;
  HealthRow certHealthRow(HealthText label, const std::string& host, int port) const;

  std::vector<HealthRow> checkMailServer() const;
  HealthRow svcHealthRow(HealthText label, const std::string& unit) const;
  HealthRow ptrHealthRow() const;
  std::vector<std::string> lookupPTRPublic(const std::string& address) const;

 private:
  MailHealthDeps deps;
};

}  // namespace panel::mail
