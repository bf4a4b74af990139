/*
 * Examines a mail domain or the mail server and reports what it finds as rows with the status ok,
 * warn or err. For a domain it reads the zone's records, asks a public resolver for what others
 * see, fetches the certificate served on port 993 and then counts the statuses; for the server it
 * looks at units, ports, the certificate on port 465 and the reverse name. The steps run one after
 * another, and the network waits are bounded by deadlines on non-blocking sockets. A probe that
 * fails becomes a row, so the later checks still run.
 */
#include "internal/mail/health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/crypto.h"
#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/mail/manager.h"
#include "internal/mail/rdf_text.h"
#include "internal/tlsutil/tlsutil.h"

// Last: ldns defines names (false, true) that break the standard headers included after it.
#include <ldns/ldns.h>

namespace panel::mail {
namespace {

using Clock = std::chrono::steady_clock;

// Builds a text from a message key and its named arguments and leaves the raw part empty. The MX
// row of the zone does the opposite: no key, only the record's content as raw text.
HealthText text(std::string key, std::vector<std::pair<std::string, std::string>> args = {}) {
  return {std::move(key), std::move(args), ""};
}

// fix is left out where there is nothing to advise, as in the ok rows.
HealthRow row(HealthText label, std::string status, HealthText detail, HealthText fix = {}) {
  return {std::move(label), std::move(status), std::move(detail), std::move(fix)};
}

// Drops one trailing dot, so that a fully qualified name from DNS compares equal to the same name
// written without it in the settings.
std::string noDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Never below zero, because poll takes a negative timeout as no limit. It is called again before
// each wait, so several waits share one deadline: after 300 ms of a 1000 ms limit, the next poll
// gets 700.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A TCP connection to host:port opened before deadline; the descriptor (non-blocking) or the
// error.
base::Result<int> connectBy(const std::string& host, int port, Clock::time_point deadline) {
  auto addr = base::SockAddrOf(host, port);
  if (!addr) return base::Err("bad address {}", host);
  int fd = ::socket(addr->Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Err(base::ErrnoError("socket"));
  if (::connect(fd, addr->Ptr(), addr->Len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on and is
    // awaited below. Other errors are final.
    if (errno != EINPROGRESS) {
      // Kept before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Err(base::ErrnoError(fmt::format("dial {}:{}", host, port), err));
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (n <= 0) {
      ::close(fd);
      return base::Err("dial {}:{}: i/o timeout", host, port);
    }
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    // The socket also turns writable when the attempt fails, so only the pending socket error
    // tells a refused connection from an open one.
    if (soerr != 0) {
      ::close(fd);
      return base::Err(base::ErrnoError(fmt::format("dial {}:{}", host, port), soerr));
    }
  }
  // The caller owns the descriptor from here and has to close it.
  return fd;
}

}  // namespace

// Whether something accepts TCP connections at address ("host:port") within timeout. The
// connection is closed at once and nothing is sent, so true says nothing about the protocol behind
// the port.
bool dialOpen(const std::string& address, std::chrono::milliseconds timeout) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own; the
  // brackets around such a host are taken off below.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = std::atoi(address.c_str() + colon + 1);
  auto fd = connectBy(host, port, Clock::now() + timeout);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// The certificate that addr:port presents for the name host, as PEM. TLS starts with the first
// byte, so the port must be one that needs no STARTTLS, as 993 and 465 are. The SSL object does
// not own the descriptor, which is why each way out after the connection closes it by hand.
base::Result<std::string> probeServedCert(const std::string& addr, const std::string& host,
                                          int port, std::chrono::milliseconds timeout) {
  // One deadline for the connection and the handshake together: a slow connect leaves less time
  // for TLS.
  Clock::time_point deadline = Clock::now() + timeout;
  int fd = TRY(connectBy(addr, port, deadline));
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  // ssl is null when either allocation failed, so the one test below covers both.
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(ctx ? SSL_new(ctx.get()) : nullptr, SSL_free);
  if (!ssl) {
    ::close(fd);
    return base::Err("tls: out of memory");
  }
  // An expired certificate or one for another name has to get through the handshake, because
  // certHealthRow judges it by its content afterwards.
  SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  // A server with several certificates chooses by this name; addr only says where to connect.
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  SSL_set_fd(ssl.get(), fd);
  // The result that stands if the handshake succeeds but the peer shows no certificate.
  base::Result<std::string> out = base::Err("no certificate presented");
  for (;;) {
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int e = SSL_get_error(ssl.get(), rc);
    // On a non-blocking socket SSL_connect stops when it needs to read or write. The loop waits
    // for just that direction and calls it again; any other result leaves want at 0 and ends the
    // probe.
    short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (want == 0) {
      unsigned long code = ERR_get_error();
      char buf[256] = "handshake failed";
      // The error queue may be empty, for instance when the peer just closes the connection; the
      // default text is then reported.
      if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
      ::close(fd);
      return base::Err("tls: {}", buf);
    }
    pollfd p{fd, want, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) {
      ::close(fd);
      return base::Err("tls handshake: i/o timeout");
    }
  }
  if (X509* leaf = SSL_get1_peer_certificate(ssl.get())) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, leaf);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // Copied before BIO_free, since data points into memory that the BIO owns.
    out = std::string(data, static_cast<size_t>(n));
    BIO_free(bio);
    X509_free(leaf);
  }
  ::close(fd);
  return out;
}

// Sends one recursive query over UDP and returns the records of the asked type, each with its
// fields joined by spaces; an MX is its preference, a space and its host. An empty list means the
// server answered without such a record, while a missing name, another error code or a timeout is
// an error. The query is sent once and not repeated before the deadline.
base::Result<std::vector<std::string>> dnsQuery(const std::string& server, int port,
                                                std::string_view name, std::string_view type,
                                                Clock::time_point deadline) {
  ldns_rr_type t = ldns_get_rr_type_by_name(std::string(type).c_str());
  ldns_rdf* qname = ldns_dname_new_frm_str(std::string(name).c_str());
  if (qname == nullptr) return base::Err("invalid name {}", name);
  // The packet takes over qname, so ldns_pkt_free releases both and qname must not be freed on its
  // own.
  ldns_pkt* q = ldns_pkt_query_new(qname, t, LDNS_RR_CLASS_IN, LDNS_RD);
  std::string rnd = base::RandomBytes(2);
  // Bytes 0x12 and 0x34 give 0x1234. The casts keep a byte of 0x80 or more from being
  // sign-extended into the upper bits.
  uint16_t id = static_cast<uint16_t>((static_cast<unsigned char>(rnd[0]) << 8) |
                                      static_cast<unsigned char>(rnd[1]));
  ldns_pkt_set_id(q, id);
  uint8_t* wire = nullptr;
  size_t wireLen = 0;
  ldns_status st = ldns_pkt2wire(&wire, q, &wireLen);
  ldns_pkt_free(q);
  if (st != LDNS_STATUS_OK) return base::Err("encode query: {}", ldns_get_errorstr_by_id(st));
  // ldns allocated the wire form; it is copied into the string so that it can be freed before the
  // first network step.
  std::string query(reinterpret_cast<char*>(wire), wireLen);
  free(wire);

  auto addr = base::SockAddrOf(server, port);
  if (!addr) return base::Err("bad resolver address {}", server);
  int fd = ::socket(addr->Family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Err(base::ErrnoError("socket"));
  // Connecting a UDP socket sends nothing, but it makes the kernel pass on only datagrams from
  // that server and report a closed port as an error of recv.
  if (::connect(fd, addr->Ptr(), addr->Len) != 0 || ::send(fd, query.data(), query.size(), 0) < 0) {
    int err = errno;
    ::close(fd);
    return base::Err(base::ErrnoError("query " + server, err));
  }
  std::vector<std::string> out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) {
      ::close(fd);
      return base::Err("lookup {} on {}: i/o timeout", name, server);
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      int err = errno;
      // The datagram that woke poll may be gone by the time it is read; the wait then goes on with
      // the time that is left.
      if (err == EAGAIN || err == EINTR) continue;
      ::close(fd);
      return base::Err(base::ErrnoError("lookup " + std::string(name), err));
    }
    ldns_pkt* ans = nullptr;
    // A datagram that does not parse or carries another id, such as a late or stray one, is
    // dropped without ending the lookup. The deadline stays the same, so such packets cannot
    // prolong it.
    if (ldns_wire2pkt(&ans, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) !=
            LDNS_STATUS_OK ||
        ldns_pkt_id(ans) != id) {
      if (ans) ldns_pkt_free(ans);
      continue;  // not our answer
    }
    ::close(fd);
    ldns_pkt_rcode rcode = ldns_pkt_get_rcode(ans);
    // Only a name that does not exist gets its own wording; each other code, a refusal included,
    // reads "server failure".
    if (rcode != LDNS_RCODE_NOERROR) {
      ldns_pkt_free(ans);
      return base::Err("lookup {} on {}: {}", name, server,
                       rcode == LDNS_RCODE_NXDOMAIN ? "no such host" : "server failure");
    }
    const ldns_rr_list* list = ldns_pkt_answer(ans);
    for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(list, i);
      // An answer can hold other types too, such as the CNAME that leads to an A record; those are
      // left out.
      if (ldns_rr_get_type(rr) != t) continue;
      std::string rd;
      for (size_t k = 0; k < ldns_rr_rd_count(rr); ++k)
        rd += (k ? " " : "") + rdfText(ldns_rr_rdf(rr, k));
      out.push_back(std::move(rd));
    }
    ldns_pkt_free(ans);
    return out;
  }
}

// The name under which the PTR record of an address is kept, or "" when the text is neither IPv4
// nor IPv6. For IPv4 the four numbers are reversed: a.b.c.d becomes d.c.b.a.in-addr.arpa.
std::string reverseName(std::string_view address) {
  std::string a(base::TrimSpace(address));
  unsigned char b[16];
  if (::inet_pton(AF_INET, a.c_str(), b) == 1)
    return fmt::format("{}.{}.{}.{}.in-addr.arpa", b[3], b[2], b[1], b[0]);
  if (::inet_pton(AF_INET6, a.c_str(), b) == 1) {
    std::string out;
    static const char* hex = "0123456789abcdef";
    // IPv6 goes digit by digit from the end: last byte first, and in each byte the low half before
    // the high one, so 0x2a adds "a.2.". The 16 bytes give 32 digits.
    for (int i = 15; i >= 0; --i) {
      out += hex[b[i] & 0xf];
      out += '.';
      out += hex[b[i] >> 4];
      out += '.';
    }
    return out + "ip6.arpa";
  }
  return "";
}

// The name the mail server goes by: the mail setting or, when that is empty or blank, the panel's
// host name.
std::string MailHealth::mailHost() const {
  auto c = deps.cfg.Get();
  std::string mh(base::TrimSpace(c->Mail.Hostname));
  return mh.empty() ? c->Panel.Hostname : mh;
}

// The host that the domain's MX and certificate are measured against. In "own" mode it is the
// domain's mail host, or the domain itself if none is set; other modes share the server's name.
std::string MailHealth::mailAutoHost(const model::MailDomain& rec) const {
  if (rec.Mode == "own") {
    std::string own(base::TrimSpace(rec.MailHost));
    return own.empty() ? rec.Domain : own;
  }
  return mailHost();
}

// A domain without a key is reported before the zone is searched, as it has nothing to publish
// yet. With no selector set, the record is looked for at mail._domainkey.
HealthRow MailHealth::mailDKIMRow(const model::MailDomain& rec, const RecordFinder& find) const {
  std::string sel = rec.DKIMSelector.empty() ? "mail" : rec.DKIMSelector;
  HealthText label = text("mh.l_dkim");
  if (rec.DKIMKey.empty())
    return row(label, "warn", text("mh.dkim_nokey"), text("mh.dkim_nokey_f"));
  if (find(sel + "._domainkey", "TXT", "DKIM1"))
    return row(label, "ok", text("mh.dkim_ok", {{"sel", sel}}));
  return row(label, "warn", text("mh.dkim_unpub"), text("mh.dkim_f"));
}

// Judges the records in the zone as the DNS manager holds them, whatever public resolvers return.
// A missing MX is the only err here; the other gaps are warnings.
std::vector<HealthRow> MailHealth::mailZoneDNSRows(const model::MailDomain& rec,
                                                   const std::string& host,
                                                   const base::Result<void>& zoneRead,
                                                   const RecordFinder& find) const {
  // One row stands for the whole zone when it could not be read; otherwise each record would be
  // reported as missing.
  if (!zoneRead)
    return {row(text("mh.l_dns_zone"), "warn", text("mh.dns_zone_d"), text("mh.dns_zone_f"))};
  std::vector<HealthRow> rows;
  if (auto mx = find("@", "MX", host))
    rows.push_back(row(text("mh.l_mx"), "ok", HealthText{.Key = "", .Args = {}, .Raw = *mx}));
  else
    rows.push_back(
        row(text("mh.l_mx"), "err", text("mh.mx_err", {{"host", host}}), text("mh.mx_err_f")));
  if (find("@", "TXT", "v=spf1"))
    rows.push_back(row(text("mh.l_spf"), "ok", text("mh.published")));
  else
    rows.push_back(row(text("mh.l_spf"), "warn", text("mh.spf_none"), text("mh.spf_f")));
  rows.push_back(mailDKIMRow(rec, find));
  if (find("_dmarc", "TXT", "DMARC1"))
    rows.push_back(row(text("mh.l_dmarc"), "ok", text("mh.published")));
  else
    rows.push_back(row(text("mh.l_dmarc"), "warn", text("mh.dmarc_none"), text("mh.dmarc_f")));
  // Both names must be there for ok, and the empty text accepts an A record with any address.
  if (find("autoconfig", "A", "") && find("autodiscover", "A", ""))
    rows.push_back(row(text("mh.l_ac_a"), "ok", text("mh.ac_ok")));
  else
    rows.push_back(row(text("mh.l_ac_a"), "warn", text("mh.ac_miss"), text("mh.ac_miss_f")));
  if (find("_autodiscover._tcp", "SRV", "") && find("_imaps._tcp", "SRV", "") &&
      find("_submission._tcp", "SRV", ""))
    rows.push_back(row(text("mh.l_ac_srv"), "ok", text("mh.srv_ok")));
  else
    rows.push_back(row(text("mh.l_ac_srv"), "warn", text("mh.srv_miss"), text("mh.srv_miss_f")));
  return rows;
}

// Compares the MX records a public resolver returns with host. One match at any preference is
// enough for ok; without one, the row lists the hosts found, best preference first.
HealthRow MailHealth::mxWorldRow(Clock::time_point deadline, const std::string& zone,
                                 const std::string& host) const {
  HealthText label = text("mh.l_mx_world");
  auto mx = dnsQuery(deps.publicResolver, deps.dnsPort, zone, "MX", deadline);
  // A failed lookup and an answer without MX records give the same err row.
  if (!mx || mx->empty())
    return row(label, "err", text("mh.mx_world_err", {{"zone", zone}}), text("mh.mx_world_err_f"));
  std::vector<std::pair<int, std::string>> hosts;
  for (const std::string& rd : *mx) {
    size_t sp = rd.find(' ');
    int pref = std::atoi(rd.substr(0, sp).c_str());
    hosts.emplace_back(pref, noDot(sp == std::string::npos ? rd : rd.substr(sp + 1)));
  }
  // Lower preference comes first and equal ones keep the resolver's order: "20 b.test." and "10
  // a.test." are shown as "a.test, b.test".
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string got;
  for (const auto& [pref, h] : hosts) {
    if (base::EqualFold(h, host)) return row(label, "ok", text("mh.mx_world_ok", {{"host", host}}));
    got += (got.empty() ? "" : ", ") + h;
  }
  return row(label, "warn", text("mh.mx_world_warn", {{"got", got}, {"host", host}}),
             text("mh.mx_world_warn_f"));
}

std::vector<HealthRow> MailHealth::mailPublicDNSRows(const std::string& zone,
                                                     const std::string& host,
                                                     const std::string& mainIP) const {
  // The limit covers both lookups, so a slow MX answer shortens the time left for the autoconfig
  // one.
  Clock::time_point deadline = Clock::now() + deps.publicLookupLimit;
  std::vector<HealthRow> rows{mxWorldRow(deadline, zone, host)};
  // Without a main IP there is nothing to compare the A record with, so the MX row stands alone.
  if (mainIP.empty()) return rows;
  auto a = dnsQuery(deps.publicResolver, deps.dnsPort, "autoconfig." + zone, "A", deadline);
  // A failed lookup counts as no match and ends in the warning.
  bool match = a && std::find(a->begin(), a->end(), mainIP) != a->end();
  std::vector<std::pair<std::string, std::string>> args = {{"zone", zone}, {"ip", mainIP}};
  if (match)
    rows.push_back(row(text("mh.l_ac_world"), "ok", text("mh.ac_world_ok", args)));
  else
    rows.push_back(row(text("mh.l_ac_world"), "warn", text("mh.ac_world_warn", args),
                       text("mh.ac_world_warn_f")));
  return rows;
}

// Reports the first problem in a fixed order: no certificate fetched, unreadable, not valid for
// host, expired, ending soon. A certificate that is both expired and for another name is therefore
// shown as not covering the host.
HealthRow MailHealth::certHealthRow(HealthText label, const std::string& host, int port) const {
  // The connection goes to the probe address and host is only the TLS name, so the row does not
  // depend on where host resolves.
  auto pem = probeServedCert(deps.probeAddr, host, port);
  if (!pem)
    return row(std::move(label), "err", text("mh.tls_fail", {{"err", pem.error().message()}}),
               text("mh.tls_fail_f"));
  auto info = tlsutil::CertInfo(*pem);
  if (!info)
    return row(std::move(label), "err", text("mh.tls_fail", {{"err", info.error().message()}}),
               text("mh.tls_fail_f"));
  if (!tlsutil::CertCoversHost(*pem, host))
    return row(std::move(label), "warn",
               text("mh.tls_nocover", {{"host", host}, {"cn", info->CommonName}}),
               text("mh.tls_nocover_f", {{"host", host}}));
  int64_t end = info->NotAfter.Unix();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Whole hours left, then whole days, both truncated toward zero.
  int64_t days = ((end - now) / 3600) / 24;
  std::string date = base::Time::FromUnix(end).UTC().Date();
  // Truncation turns both 5 hours left and 5 hours past into 0 days. The past one is moved to -1
  // here so that it reads as expired, while the other stays 0 and is reported as ending soon.
  if (end < now && days == 0) days = -1;
  if (days < 0)
    return row(std::move(label), "err", text("mh.tls_expired", {{"date", date}}),
               text("mh.tls_expired_f"));
  // Only whole days count: with 13 days and 23 hours left, days is 13 and the row is already a
  // warning.
  if (days >= 14)
    return row(std::move(label), "ok", text("mh.tls_ok", {{"host", host}, {"date", date}}));
  return row(std::move(label), "warn",
             text("mh.tls_soon", {{"days", std::to_string(days)}, {"date", date}}),
             text("mh.tls_soon_f"));
}

// Gathers the rows of one domain. A zone that cannot be read does not stop it, since the public
// lookups and the certificate probe do not need the zone's records.
MailHealthDomain MailHealth::checkMailDomain(const model::MailDomain& rec) const {
  MailHealthDomain d;
  d.Domain = rec.Domain;
  d.Mode = rec.Mode;
  std::string host = mailAutoHost(rec);
  std::string zone = noDot(rec.Domain);
  std::vector<dns::RR> records;
  base::Result<void> read;
  if (auto rr = deps.dns.ZoneRecords(zone))
    records = std::move(*rr);
  else
    read = base::Err(rr.error());
  // The first record of that name and type whose content contains txt; an empty txt accepts any
  // content. It refers to the local records, so it must not be kept beyond this call.
  RecordFinder find = [&records](std::string_view name, std::string_view type,
                                 std::string_view txt) -> std::optional<std::string> {
    for (const dns::RR& r : records) {
      if (r.Type == type && r.Name == name &&
          (txt.empty() || r.Content.find(txt) != std::string::npos))
        return r.Content;
    }
    return std::nullopt;
  };
  d.Rows = mailZoneDNSRows(rec, host, read, find);
  auto pub = mailPublicDNSRows(zone, host, deps.cfg.Get()->Panel.MainIP);
  d.Rows.insert(d.Rows.end(), pub.begin(), pub.end());
  d.Rows.push_back(certHealthRow(text("mh.l_tls", {{"host", host}}), host, 993));
  // Counted after the last row is added, so the totals cover the zone, public and certificate rows
  // alike. A status other than ok and warn counts as bad.
  for (const HealthRow& r : d.Rows) {
    if (r.Status == "ok")
      ++d.OK;
    else if (r.Status == "warn")
      ++d.Warn;
    else
      ++d.Bad;
  }
  return d;
}

HealthRow MailHealth::svcHealthRow(HealthText label, const std::string& unit) const {
  // Without a query hook a default UnitStatus is judged in its place.
  UnitStatus st = deps.queryUnit ? deps.queryUnit(unit) : UnitStatus{};
  // Tested before Active, so that a unit the system does not know gets its own advice and not the
  // advice for a stopped one.
  if (!st.Known)
    return row(std::move(label), "err", text("mh.svc_notinstalled", {{"unit", unit}}),
               text("mh.svc_notinstalled_f"));
  if (st.Active) return row(std::move(label), "ok", text("mh.svc_running"));
  return row(std::move(label), "err", text("mh.svc_notrunning"),
             text("mh.svc_notrunning_f", {{"unit", unit}}));
}

// Asks the resolvers in their order and takes the first non-empty answer. Each has 5 seconds of
// its own, so three silent resolvers take 15. An empty result may mean no PTR record, no resolver
// that answered, or an address that cannot be read.
std::vector<std::string> MailHealth::lookupPTRPublic(const std::string& address) const {
  std::string name = reverseName(address);
  if (name.empty()) return {};
  for (const std::string& resolver : deps.ptrResolvers) {
    auto names =
        dnsQuery(resolver, deps.dnsPort, name, "PTR", Clock::now() + std::chrono::seconds(5));
    if (names && !names->empty()) return *names;
  }
  return {};
}

HealthRow MailHealth::ptrHealthRow() const {
  HealthText label = text("mh.l_ptr");
  std::string ip = deps.sendIP ? std::string(base::TrimSpace(deps.sendIP())) : "";
  std::string host = mailHost();
  // A warning and not an err: with no sending address known, nothing has been tested.
  if (ip.empty()) return row(label, "warn", text("mh.ptr_noip"));
  auto names = lookupPTRPublic(ip);
  if (names.empty())
    return row(label, "err", text("mh.ptr_none", {{"ip", ip}}),
               text("mh.ptr_none_f", {{"ip", ip}, {"host", host}}));
  // An address may have several PTR names, and one that matches is enough. If none does, the
  // warning quotes the first, which exists because the empty case has returned above.
  for (const std::string& n : names) {
    if (base::EqualFold(noDot(n), noDot(host)))
      return row(label, "ok", text("mh.ptr_ok", {{"ip", ip}, {"host", host}}));
  }
  return row(label, "warn",
             text("mh.ptr_warn", {{"ip", ip}, {"got", noDot(names[0])}, {"host", host}}),
             text("mh.ptr_warn_f", {{"ip", ip}, {"host", host}}));
}

// Checks the parts that the active stack uses: the unit of its MTA, Dovecot, and rspamd or ClamAV
// only where they are turned on, so a part not in use is not reported as down.
std::vector<HealthRow> MailHealth::checkMailServer() const {
  MailStack stack = deps.mail.ActiveStack();
  bool postfix = stack.MTA == "postfix";
  std::vector<HealthRow> rows;
  rows.push_back(svcHealthRow(text("mh.l_mta", {{"n", postfix ? "Postfix" : "Exim"}}),
                              postfix ? "postfix" : "exim4"));
  rows.push_back(svcHealthRow(text("mh.dovecot_lbl"), "dovecot"));
  if (stack.Antispam == "rspamd") rows.push_back(svcHealthRow(text("mh.l_rspamd"), "rspamd"));
  if (deps.cfg.Get()->Mail.ClamAV)
    rows.push_back(svcHealthRow(text("mh.l_clamav"), "clamav-daemon"));
  static const std::pair<int, const char*> ports[] = {{25, "SMTP 25"},    {587, "Submission 587"},
                                                      {465, "SMTPS 465"}, {143, "IMAP 143"},
                                                      {993, "IMAPS 993"}, {995, "POP3S 995"}};
  std::string down;
  for (const auto& [port, name] : ports) {
    // Closed ports are collected into one row: with 25 and 993 closed, down is "SMTP 25, IMAPS
    // 993".
    if (!dialOpen(fmt::format("{}:{}", deps.probeAddr, port)))
      down += (down.empty() ? "" : ", ") + std::string(name);
  }
  if (down.empty())
    rows.push_back(row(text("mh.l_ports"), "ok", text("mh.ports_ok")));
  else
    rows.push_back(row(text("mh.l_ports"), "err", text("mh.ports_err", {{"down", down}}),
                       text("mh.ports_err_f")));
  // Port 465 speaks TLS from the start, which the certificate probe needs; the name asked for is
  // the server's own, not a domain's.
  rows.push_back(certHealthRow(text("mh.l_tls_smtps"), mailHost(), 465));
  rows.push_back(ptrHealthRow());
  return rows;
}

}  // namespace panel::mail
