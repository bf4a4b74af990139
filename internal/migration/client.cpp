/*
 * Talks to a source panel's migration API over HTTPS with a bearer token. Replies held in memory
 * go through doRequest, which collects the body under a size limit; exports go through stream,
 * where one thread runs the request and pushes the body into a socket pair while the calling
 * thread copies it out under a stall watchdog. Both choose where the body goes once the status is
 * known, so an error reply does not reach the caller's output but is kept, cut short, for
 * apiErrText. The calls differ mainly in how long they wait for the headers, since a source may
 * stage an account before it answers.
 */
#include "internal/migration/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/go_format.h"
#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/httpd/http.h"
#include "internal/migration/listing.h"
#include "internal/migration/stall.h"

namespace panel::migration {
namespace {

using std::chrono::milliseconds;

// The longest error body that apiErrText parses. boundedBody keeps one byte more, so a cut body
// can be told from a whole one: 4096 kept bytes may be complete, 4097 are over the limit.
constexpr size_t kErrBodyLimit = 4096;

// The member of an error reply that says what went wrong.
struct errReply {
  std::string Error{};
  template <class V>
  void fields(V& v) {
    v("Error", Error, "error", {.json = "error"});
  }
};

// The scheme and host of an https URL ("https://host:port"); nothing for any other address.
std::optional<std::string> httpsBase(std::string_view url) {
  std::string_view u = base::TrimSpace(url);
  constexpr std::string_view kScheme = "https://";
  if (!u.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = u.substr(kScheme.size());
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // With "@" the text before it would be credentials and the real host would follow it, and some
  // parsers read a backslash as a slash; either could make another parser see a different host.
  if (host.empty() || host.find_first_of(" \t\r\n@\\") != std::string_view::npos)
    return std::nullopt;
  return std::string(kScheme) + std::string(host);
}

// Keeps at most the first kErrBodyLimit + 1 bytes of an error reply's body.
class boundedBody : public base::Writer {
 public:
  base::Result<void> Write(std::string_view data) override {
    // Bytes past the limit are dropped but count as written, so a long error body does not fail
    // the request and its status still reaches the caller. With 4000 bytes kept, a write of 500
    // adds 97.
    if (kept.size() <= kErrBodyLimit) kept.append(data.substr(0, kErrBodyLimit + 1 - kept.size()));
    return {};
  }
  std::string kept;
};

// Keeps a JSON reply up to its kind's limit; a longer one fails the request.
class cappedBody : public base::Writer {
 public:
  explicit cappedBody(size_t limit) : limit(limit) {}
  base::Result<void> Write(std::string_view data) override {
    // Checked before appending, so kept never grows past limit, while a body of exactly limit
    // bytes passes. The shift turns bytes into KiB: 65536 reads as 64.
    if (kept.size() + data.size() > limit)
      return base::Err("reply larger than {} KiB", limit >> 10);
    kept.append(data);
    return {};
  }
  std::string kept;

 private:
  size_t limit;
};

// Writes into one end of a socket pair that a stall-guarded copy reads at the other.
class socketWriter : public base::Writer {
 public:
  // Borrows fd and does not close it; stream closes it after the last write.
  explicit socketWriter(int fd) : fd(fd) {}
  base::Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed reader an
      // error instead of a SIGPIPE that would end the process. A full socket buffer blocks here,
      // which holds the network read to the pace of the copy.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Err(base::ErrnoError("stream"));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd;
};

}  // namespace

std::string certFingerprint(std::string_view der) { return httpc::CertFingerprint(der); }

base::Result<std::string> probeFingerprint(std::string_view url, std::string_view connectAddress) {
  // An address without https is refused before any connection is tried, and a path in url is cut
  // off.
  if (!httpsBase(url)) return base::Err("{}", kNeedHTTPS);
  return httpc::PeerFingerprint(*httpsBase(url), std::chrono::seconds(15), connectAddress);
}

namespace {

// The 16 bytes of an address text (IPv4 as IPv4-mapped IPv6); nothing for another text.
std::optional<std::array<unsigned char, 16>> addressBytes(const std::string& text) {
  std::array<unsigned char, 16> b{};
  if (::inet_pton(AF_INET, text.c_str(), b.data() + 12) == 1) {
    b[10] = b[11] = 0xff;
    return b;
  }
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) == 1) return b;
  return std::nullopt;
}

// Loopback, link-local or unspecified, IPv4 (also inside IPv4-mapped IPv6) or IPv6.
bool localOnlyAddress(const std::array<unsigned char, 16>& b) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) {
    const unsigned char* v4 = b.data() + 12;
    return v4[0] == 127 || v4[0] == 0 || (v4[0] == 169 && v4[1] == 254);
  }
  bool zeroHead = std::all_of(b.begin(), b.begin() + 15, [](unsigned char c) { return c == 0; });
  if (zeroHead && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
  // 0x80, but 0xc0 & 0xc0 is not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;             // fe80::/10
}

// The host of an https base URL ("https://host:port"), brackets of an IPv6 literal removed.
std::string baseHost(std::string_view base) {
  // The prefix is cut without a check, so base must come from httpsBase.
  std::string_view hp = base.substr(std::string_view("https://").size());
  // For "[::1]:8443" the bracket is found at 4, so three characters from position 1 give "::1".
  // Searching for ":" first would cut such an address apart.
  if (hp.starts_with('[')) return std::string(hp.substr(1, hp.find(']') - 1));
  return std::string(hp.substr(0, hp.find(':')));
}

}  // namespace

base::Result<std::string> otherServerAddress(std::string_view url,
                                             const std::vector<std::string>& own) {
  auto b = httpsBase(url);
  if (!b) return base::Err("{}", kNeedHTTPS);
  std::string host = baseHost(*b);
  auto resolved = base::ResolveHost(host);
  if (!resolved)
    return base::Err("can't resolve {}: {}", base::Quote(host), resolved.error().message());
  const std::vector<std::string>& addrs = *resolved;
  std::vector<std::array<unsigned char, 16>> ownBytes;
  // Entries of own that are not address texts are passed over and can match nothing.
  for (const std::string& o : own)
    if (auto ob = addressBytes(o)) ownBytes.push_back(*ob);
  // One address of the name that this server answers counts against the whole name: a
  // client may pick any of them.
  for (const std::string& a : addrs) {
    // An address that does not parse is refused like a local one.
    auto ab = addressBytes(a);
    if (!ab || localOnlyAddress(*ab) ||
        std::find(ownBytes.begin(), ownBytes.end(), *ab) != ownBytes.end())
      return base::Err("{}", kNeedOtherServer);
  }
  // Reached only when every address has passed, so any of them would do.
  return addrs.front();
}

std::string apiErrText(const httpc::Response& resp) {
  std::string_view body = resp.body;
  // A longer body was cut by boundedBody and would not parse as JSON, so the status line is used
  // instead, as it is for a body without a usable "error".
  if (body.size() <= kErrBodyLimit) {
    errReply e;
    if (codec::DecodeJSON(body, e) && !e.Error.empty()) return e.Error;
  }
  // The reason sent with the reply comes first, then the standard text for the status; with
  // neither, the number stands alone.
  std::string reason =
      resp.reason.empty() ? std::string(httpd::StatusText(resp.status)) : resp.reason;
  return reason.empty() ? std::to_string(resp.status) : std::to_string(resp.status) + " " + reason;
}

// Braced initialisers run in order, so pin.empty() is read before pin is moved from. Inside the
// initialiser list the names mean the parameters, not the members they share a name with.
migClient::migClient(std::string base, std::string token, std::string pin, migClientTimes times,
                     std::string connectAddress)
    : base(std::move(base)),
      token(std::move(token)),
      times(times),
      http(httpc::Options{
          .tls = {.verify = pin.empty() ? httpc::Verify::kSystem : httpc::Verify::kPin,
                  .pin = std::move(pin)},
          .timeouts = {.connect = times.connect, .header = times.header},
          .connectAddress = std::move(connectAddress)}) {}

base::Result<httpc::Response> migClient::doRequest(std::string_view method, std::string_view path,
                                                   const std::optional<std::string>& body,
                                                   bool waitLong, base::Writer* sink,
                                                   size_t limit) const {
  httpc::Request req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  req.headers.Set("Authorization", "Bearer " + token);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  // A source that hashes or stages before it answers may take long, but one that says nothing
  // for a whole stall period has gone: the wait for the headers ends there too.
  if (waitLong) req.timeouts = httpc::Timeouts{.connect = times.connect, .stall = times.stall};
  // An error reply keeps only what apiErrText reads; a hostile source cannot fill memory.
  boundedBody errBody;
  // When this refuses a write the request fails, so the caller gets an error and never a truncated
  // JSON text.
  cappedBody okBody(limit);
  // Called when the headers are in, which is why the status can decide: an error reply's text
  // never lands in the caller's sink.
  req.sink = [&](const httpc::Response& head) -> base::Writer* {
    if (head.status != 200) return &errBody;
    return sink ? sink : static_cast<base::Writer*>(&okBody);
  };
  httpc::Response resp = TRY(http.Do(req));
  // The body went to a writer, so it is put back into the response here. With a caller's sink
  // okBody stayed empty, and so is the body of a 200 reply.
  resp.body = std::move(resp.status == 200 ? okBody.kept : errBody.kept);
  return resp;
}

std::chrono::milliseconds migClient::stagingWait(int64_t mb) const {
  // 100 ms for each megabyte: with a stall period of 120 s, 3000 MB gives 120 + 300 = 420 s. A
  // negative size counts as 0, so the wait is never shorter than the stall period.
  return times.stall + std::chrono::milliseconds(std::max<int64_t>(mb, 0) * 100);
}

// The HTTP client pushes into a Writer while the watchdog pulls from a descriptor; the socket pair
// joins the two. Only the calling thread writes to out. The requester uses this function's locals
// by reference, so once it has started, no return may come before the join.
base::Result<void> migClient::stream(std::string_view path, const std::string& body,
                                     base::Writer& out, bool allowEmpty, bool headerLimit,
                                     milliseconds headerWait) const {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return base::Err(base::ErrnoError("socketpair"));
  int readEnd = pair[0], writeEnd = pair[1];
  auto [ctx, cancel] = base::Context().WithCancel();

  std::mutex mu;  // guards headed, finished, status and the request's outcome
  std::condition_variable cv;
  bool headed = false, finished = false;
  int status = 0;
  base::Result<httpc::Response> outcome = base::Err("no reply");
  boundedBody errBody;
  socketWriter toCopy(writeEnd);

  std::thread requester([&, ctx = ctx] {
    httpc::Request req;
    req.method = "POST";
    req.url = base + std::string(path);
    req.headers.Set("Authorization", "Bearer " + token);
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    req.ctx = ctx;
    // The source answers an export only once the account is staged, which may take long, but
    // a source that says nothing for a whole stall period has gone: the wait for the headers
    // below ends there as the copy's watchdog does on the body.
    req.timeouts = httpc::Timeouts{.connect = times.connect,
                                   .header = headerLimit ? times.header : milliseconds(0)};
    // Runs on the requester thread as soon as the headers arrive and wakes the wait below, so
    // copying starts while the body is still coming. If the wait ended only with the request, a
    // body larger than the socket buffer would block the sender with nobody reading.
    req.sink = [&](const httpc::Response& head) -> base::Writer* {
      std::scoped_lock lock(mu);
      headed = true;
      status = head.status;
      cv.notify_all();
      return head.status == 200 ? static_cast<base::Writer*>(&toCopy) : &errBody;
    };
    // Returns when the body has been passed on or the request has failed. The shutdown that
    // follows gives the reader its end of file in both cases; without it the copy would wait out
    // the stall period.
    auto got = http.Do(req);
    ::shutdown(writeEnd, SHUT_WR);
    std::scoped_lock lock(mu);
    outcome = std::move(got);
    finished = true;
    cv.notify_all();
  });

  CopyResult copied;
  // Stays 0 when the request ended without headers or the wait ran out; the copy is skipped in
  // both cases.
  int answered = 0;
  {
    std::unique_lock lock(mu);
    // headerLimit wins over headerWait. filesTar uses the first, the account exports the second,
    // and dbDump neither, which leaves the stall period.
    milliseconds wait = headerLimit                    ? times.header
                        : headerWait > milliseconds(0) ? headerWait
                                                       : times.stall;
    // Testing finished as well lets a refused connection end the wait at once instead of at the
    // time limit.
    if (cv.wait_for(lock, wait, [&] { return headed || finished; }))
      answered = status;
    else
      copied.err = base::Err("transfer stalled (no data for {})", base::FormatDuration(wait));
  }
  if (answered == 200) {
    FdSource src(readEnd);
    copied = copyWithStall(out, src, times.stall);
  }
  // A copy that gave up ends the request; shutting the read end down frees a sender that
  // nobody reads any more.
  if (!copied.err) cancel();
  ::shutdown(readEnd, SHUT_RDWR);
  // After the join outcome and errBody belong to this thread alone and are read without the lock.
  // The descriptors are closed only now, because the requester may use writeEnd until it ends and
  // a closed number could be given to another file.
  requester.join();
  ::close(readEnd);
  ::close(writeEnd);

  // The watchdog's text says more than the cancelled request's.
  if (!copied.err) return base::Err(copied.err.error());
  // This also catches a request that failed halfway: the copy saw only an end of file and reports
  // no error, but outcome holds one.
  if (!outcome) return base::Err(outcome.error());
  if (outcome->status != 200) {
    outcome->body = std::move(errBody.kept);
    return base::Err("remote panel: {}", apiErrText(*outcome));
  }
  // Without this check a 200 reply with no bytes would pass for a complete export.
  if (copied.n == 0 && !allowEmpty) return base::Err("remote panel: empty stream");
  return {};
}

migReqAccount accountRequest(std::string_view account, const backup::excludeSet* ex) {
  migReqAccount req{.Account = std::string(account)};
  if (!ex) return req;
  // Being in the map is enough to put a name on the skip list; the value is not consulted.
  for (const auto& [name, on] : ex->DBs) req.SkipDBs.push_back(name);
  for (const auto& [name, on] : ex->PGDBs) req.SkipPGDBs.push_back(name);
  for (const auto& [name, on] : ex->Sites) req.SkipSites.push_back(name);
  return req;
}

base::Result<MigrateServerInfo> migClient::serverInfo() const {
  MigrateServerInfo info;
  TRY(getJSON("GET", "/api/v1/migration/server", std::nullopt, info, kServerInfoLimit));
  return info;
}

base::Result<migWhoami> migClient::whoami() const {
  migWhoami who;
  TRY(getJSON("GET", "/api/v1/whoami", std::nullopt, who, kSmallReplyLimit));
  return who;
}

base::Result<std::vector<migAccount>> migClient::accounts() const {
  migAccountList list;
  TRY(getJSON("GET", "/api/v1/migration/accounts", std::nullopt, list, kAccountListLimit));
  // The move hands over the vector of the local reply; returning the member plainly would copy it.
  return std::move(list.Accounts);
}

base::Result<backup::Manifest> migClient::manifest(std::string_view account) const {
  backup::Manifest m;
  TRY(getJSON("POST", "/api/v1/migration/manifest",
              codec::EncodeJSON(migReqAccount{.Account = std::string(account)}), m,
              kManifestLimit));
  return m;
}

base::Result<void> migClient::download(std::string_view account, const backup::excludeSet* ex,
                                       base::Writer& out, int64_t stageMB) const {
  // headerLimit is false, so the wait that grows with stageMB applies; a stageMB of 0 leaves the
  // plain stall period.
  return stream("/api/v1/migration/backup", codec::EncodeJSON(accountRequest(account, ex)), out,
                false, false, stagingWait(stageMB));
}

base::Result<void> migClient::stateBundle(std::string_view account, const backup::excludeSet* ex,
                                          base::Writer& out, int64_t stageMB) const {
  // Sends the same request body and waits by the same rule as download; only the endpoint differs.
  return stream("/api/v1/migration/state", codec::EncodeJSON(accountRequest(account, ex)), out,
                false, false, stagingWait(stageMB));
}

base::Result<std::vector<syncFile>> migClient::files(std::string_view account,
                                                     const backup::excludeSet* ex) const {
  // quick is false, so the source may not leave digests out and only the files of the listing are
  // needed.
  return std::move(TRY(listing(account, ex, false)).files);
}

base::Result<HomeListing> migClient::listing(std::string_view account, const backup::excludeSet* ex,
                                             bool quick) const {
  migReqListing req;
  // Assigning through the base type fills in the account and its skip lists and leaves what
  // migReqListing adds untouched.
  static_cast<migReqAccount&>(req) = accountRequest(account, ex);
  req.Quick = quick;
  httpc::Response resp = TRY(doRequest("POST", "/api/v1/migration/files", codec::EncodeJSON(req),
                                       /*waitLong=*/true, nullptr, kListingLimit));
  if (resp.status != 200) return base::Err("remote panel: {}", apiErrText(resp));
  return readHomeListing(resp.body);
}

base::Result<std::vector<syncFile>> migClient::fileSums(
    std::string_view account, const std::vector<std::string>& paths) const {
  // Asks the same endpoint as listing, narrowed by Paths, and sends no skip lists.
  migReqListing req;
  req.Account = std::string(account);
  req.Paths = paths;
  httpc::Response resp = TRY(doRequest("POST", "/api/v1/migration/files", codec::EncodeJSON(req),
                                       /*waitLong=*/true, nullptr, kListingLimit));
  if (resp.status != 200) return base::Err("remote panel: {}", apiErrText(resp));
  return readListing(resp.body);
}

base::Result<void> migClient::filesTar(std::string_view account,
                                       const std::vector<std::string>& paths,
                                       base::Writer& out) const {
  migReqFiles req{.Account = std::string(account), .Paths = paths};
  // Unlike the exports, a stream without a byte succeeds, so the caller has to notice files that
  // did not come. The headers must arrive within the header timeout, 30 s by default.
  return stream("/api/v1/migration/files/tar", codec::EncodeJSON(req), out, /*allowEmpty=*/true,
                /*headerLimit=*/true);
}

base::Result<void> migClient::dbDump(std::string_view account, std::string_view db,
                                     base::Writer& out) const {
  migReqDB req{.Account = std::string(account), .DB = std::string(db)};
  // The defaults of stream apply: an empty dump is a failure, and the headers may take the whole
  // stall period.
  return stream("/api/v1/migration/db", codec::EncodeJSON(req), out);
}

base::Result<void> migClient::suspend(std::string_view account) const {
  httpc::Response resp =
      TRY(doRequest("POST", "/api/v1/migration/suspend",
                    codec::EncodeJSON(migReqAccount{.Account = std::string(account)}), false,
                    nullptr, kSmallReplyLimit));
  // The status alone decides; the body of a 200 reply is not looked at.
  if (resp.status != 200) return base::Err("remote panel: {}", apiErrText(resp));
  return {};
}

MigrateAccessReport migClient::accessReport(std::string_view account) const {
  MigrateAccessReport rep;
  // The account is escaped because a "&" in it would otherwise begin another parameter.
  auto got = getJSON("GET", "/api/v1/migration/access?account=" + httpd::QueryEscape(account),
                     std::nullopt, rep, kServerInfoLimit);
  // Builds a new report, so nothing that a half-decoded reply left in rep gets out.
  if (!got) return MigrateAccessReport{.Err = got.error().message()};
  // Drops whatever the source sent as Err, so the field is empty after each successful call.
  rep.Err.clear();
  return rep;
}

base::Result<bool> migClient::addSiteIP(std::string_view account, std::string_view domain,
                                        const std::vector<std::string>& ips) const {
  migReqSiteDNS req{.Account = std::string(account), .Domain = std::string(domain), .IPs = ips};
  httpc::Response resp = TRY(doRequest("POST", "/api/v1/migration/dns/addip",
                                       codec::EncodeJSON(req), false, nullptr, kSmallReplyLimit));
  if (resp.status == 200) return true;
  // Only the status is looked at: whatever the 404 was about, it reads as false.
  if (resp.status == 404) return false;
  return base::Err("remote panel: {}", apiErrText(resp));
}

base::Result<std::unique_ptr<migClient>> newMigClient(std::string_view url, std::string_view key,
                                                      std::string_view pin, migClientTimes times,
                                                      std::string_view connectAddress) {
  // The constructor takes its base unchecked, so this is where the URL is tested. Trimming keeps a
  // pasted line break out of the Authorization header, and a pin of blanks becomes empty, which
  // means the system's trusted roots.
  auto b = httpsBase(url);
  if (!b) return base::Err("{}", kNeedHTTPS);
  return std::make_unique<migClient>(*b, std::string(base::TrimSpace(key)),
                                     std::string(base::TrimSpace(pin)), times,
                                     std::string(connectAddress));
}

}  // namespace panel::migration
