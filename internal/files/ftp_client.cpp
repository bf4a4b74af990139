/*
 * Speaks FTP through one libcurl handle per client and copies files between a server and a local
 * Tree. Connect checks its input, pins the host to known addresses and logs in; later calls reuse
 * that handle, so a client runs one operation at a time. An operation calls prepare, then sets its
 * own options, then calls perform, in that order, because prepare resets those options. libcurl's
 * callbacks and the operations meet in Conn, which holds the sink, the source, the collected
 * listing and the callback's own error. The listing parsers feed List, and ftpPull and
 * ftpRemotePush are built on List, Retrieve and Store.
 */
#include "internal/files/ftp_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "internal/base/go_format.h"
#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace panel::files {

// Lives on the heap behind FTPClient's unique_ptr, because libcurl is given raw pointers to it and
// to errbuf: moving an FTPClient must not move what they point at.
struct FTPClient::Conn {
  CURL* easy = nullptr;
  // Owned here, since libcurl keeps only the pointer it gets with CURLOPT_RESOLVE.
  curl_slist* resolve = nullptr;
  std::string base;  // "ftp://host:port"
  char errbuf[CURL_ERROR_SIZE] = {};
  // What the callbacks of the transfer under way report.
  const Sink* sink = nullptr;
  const Source* source = nullptr;
  // The listing text, filled by onWrite only while sink is null.
  std::string collected;
  // Holds an error only while callbackFailed is true; prepare resets the flag and leaves this as
  // it was.
  base::Error callbackErr{};
  bool callbackFailed = false;
  // The server's last reply line, for a refused login: libcurl says only "Access denied: 550".
  std::string lastReply;

  ~Conn() {
    // The handle goes before the list it still points at. The QUIT exchange may call onReply
    // again, which works because the members outlive this destructor's body.
    if (easy) curl_easy_cleanup(easy);  // sends QUIT on a connection still open
    if (resolve) curl_slist_free_all(resolve);
  }
};

namespace {

void globalInit() {
  // Runs once for the process and before the first curl_easy_init, as libcurl's global setup is
  // not promised to be thread-safe in every build.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The host is pasted into the URL and into the CURLOPT_RESOLVE entry, so characters with a meaning
// there, such as '/', '@' or ',', are refused. 253 is the longest a DNS name can be.
bool validHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    // The cast matters: isalnum on a negative char, as a UTF-8 byte can be, is undefined.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
          c == ':'))
      return false;
  }
  // A colon only in an IPv6 literal.
  if (h.find(':') != std::string_view::npos) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, std::string(h).c_str(), &a) == 1;
  }
  return true;
}

// A colon is enough to tell, because the callers pass either a host that validHost accepted or a
// resolved address, neither with a port.
bool isIPv6(std::string_view s) { return s.find(':') != std::string_view::npos; }

// A CR or LF inside an argument would end the FTP command and start another. The bytes are taken
// as unsigned, so those of UTF-8 names (0x80 and up) pass.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

base::Result<void> checkRemotePath(std::string_view p) {
  if (hasControl(p)) return base::Err("bad remote path {}", base::Quote(p));
  return {};
}

// The URL of a remote path: each element percent-encoded, an absolute path marked with "%2F"
// so that the server is asked for it from its root; dir adds the slash of a folder.
base::Result<std::string> urlOf(CURL* easy, const std::string& base, std::string_view path,
                                bool dir) {
  TRY(checkRemotePath(path));
  std::string out = base + "/";
  std::string_view rest = path;
  if (rest.starts_with('/')) {
    out += "%2F";
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  bool first = true;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Doubled and trailing slashes are dropped here. An empty part must not reach curl_easy_escape
    // either: it takes a length of 0 to mean strlen, which would read on past the view.
    if (part.empty()) continue;
    char* enc = curl_easy_escape(easy, part.data(), static_cast<int>(part.size()));
    if (!enc) return base::Err("bad remote path {}", base::Quote(path));
    if (!first) out += '/';
    out += enc;
    curl_free(enc);
    first = false;
  }
  // With no element written, the result ends in "/" or "%2F", and List adds the slash that the
  // latter lacks.
  if (dir && !first) out += '/';
  return out;
}

// Returning fewer bytes than were given makes libcurl abort the transfer with a general write
// error, so the real reason is first stored for perform to return.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<FTPClient::Conn*>(user);
  size_t len = size * n;
  if (c->sink) {
    if (auto r = (*c->sink)(data, len); !r) {
      c->callbackErr = r.error();
      c->callbackFailed = true;
      return 0;
    }
    return len;
  }
  // A listing: bounded, since the server decides how long it is.
  if (c->collected.size() + len > (64u << 20)) {
    c->callbackErr = base::Error("listing too long");
    c->callbackFailed = true;
    return 0;
  }
  c->collected.append(data, len);
  return len;
}

// Called for the server's reply lines. It reports the full size even for a line it does not keep,
// since a smaller count would abort the transfer; a kept line is cut to 200 bytes.
size_t onReply(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<FTPClient::Conn*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty() && !hasControl(line)) c->lastReply = std::string(line.substr(0, 200));
  return size * n;
}

// Runs only during Store, which sets source first. A count of 0 tells libcurl that the upload is
// complete, so a Source may return 0 only at its end.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* c = static_cast<FTPClient::Conn*>(user);
  auto got = (*c->source)(buf, size * n);
  if (!got) {
    c->callbackErr = got.error();
    c->callbackFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

std::string curlError(FTPClient::Conn& c, CURLcode code) {
  // libcurl does not fill the error buffer for every failure; prepare empties it beforehand, so
  // text found here belongs to this transfer.
  std::string msg = c.errbuf[0] ? std::string(c.errbuf) : curl_easy_strerror(code);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  return msg;
}

// Sets what one operation needs and clears what another left behind.
void prepare(FTPClient::Conn& c, const std::string& url) {
  // libcurl copies the URL, so the caller's string need not outlive the call. CURLOPT_QUOTE is not
  // reset here: command, which sets it, clears it itself.
  curl_easy_setopt(c.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.easy, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c.easy, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(c.easy, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  c.errbuf[0] = 0;
  c.sink = nullptr;
  c.source = nullptr;
  c.collected.clear();
  c.callbackFailed = false;
}

base::Result<void> perform(FTPClient::Conn& c) {
  CURLcode code = curl_easy_perform(c.easy);
  // Checked before the code, because a failed callback also makes libcurl fail, with a message
  // that says less than the callback's own error.
  if (c.callbackFailed) return base::Err(c.callbackErr);
  if (code == CURLE_LOGIN_DENIED && !c.lastReply.empty()) {
    // "550 SSL/TLS required on the control channel" says what the code alone does not.
    return base::Err("Access denied: {}", c.lastReply);
  }
  if (code != CURLE_OK) return base::Err("{}", curlError(c, code));
  return {};
}

std::string stamp(int y, int mo, int d, int h, int mi) {
  return base::Time::Wall({.year = y, .month = mo, .day = d, .hour = h, .minute = mi});
}

// False for an empty string, so callers can hand what passes to stoi or stoull without a "no
// conversion" exception; the length is theirs to check.
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Gives 1 to 12, or 0 for a word that is not an English three-letter month, which parseUnixList
// uses to find the date column.
int monthOf(std::string_view s) {
  static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() != 3) return 0;
  for (int i = 0; i < 12; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[0])) == names[i][0] &&
        std::tolower(static_cast<unsigned char>(s[1])) == names[i][1] &&
        std::tolower(static_cast<unsigned char>(s[2])) == names[i][2])
      return i + 1;
  }
  return 0;
}

// The views point into text, which must outlive them. Both LF and CRLF endings are accepted, and
// empty lines are left out.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

// A line looks like "type=file;size=12;modify=20240305140709; my file": facts up to the first
// space, and the rest is the name, its own spaces included. Lines without a space or a usable name
// are passed over.
std::vector<FTPEntry> parseMLSD(std::string_view text) {
  std::vector<FTPEntry> out;
  for (std::string_view line : lines(text)) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view facts = line.substr(0, sp);
    FTPEntry e{.Name = std::string(line.substr(sp + 1))};
    if (e.Name.empty() || e.Name == "." || e.Name == "..") continue;
    bool skip = false;
    std::string size, sizd;
    while (!facts.empty()) {
      size_t semi = facts.find(';');
      std::string_view fact = facts.substr(0, semi);
      facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
      size_t eq = fact.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = base::ToLower(fact.substr(0, eq));
      std::string_view val = fact.substr(eq + 1);
      if (key == "type") {
        std::string t = base::ToLower(val);
        // The listed folder itself and its parent come with these types, under whatever name the
        // server gives them, so the check for "." and ".." alone would not catch them.
        if (t == "cdir" || t == "pdir") skip = true;
        e.Dir = t == "dir";
      } else if (key == "size") {
        size = std::string(val);
      } else if (key == "sizd") {
        sizd = std::string(val);
      } else if (key == "modify" && val.size() >= 12 && digits(val.substr(0, 12))) {
        auto n = [&](size_t at, size_t len) { return std::stoi(std::string(val.substr(at, len))); };
        e.MTime = stamp(n(0, 4), n(4, 2), n(6, 2), n(8, 2), n(10, 2));
      }
    }
    if (skip) continue;
    // "sizd" is what some servers send as a folder's size; it counts only when "size" is missing.
    // At most 19 digits are converted, which fit in 64 bits, so stoull cannot overflow; otherwise
    // the size keeps its default.
    std::string sz = size.empty() ? sizd : size;
    if (digits(sz) && sz.size() < 20) e.Size = std::stoull(sz);
    out.push_back(std::move(e));
  }
  return out;
}

// Finds the columns by the date, not by position, since servers differ in how many come before it.
// In "-rw-r--r-- 1 u g 12 Mar 5 14:07 a b", "Mar" is word 5, the size is word 4 and the name
// starts after word 7.
std::vector<FTPEntry> parseUnixList(std::string_view text, int64_t now) {
  std::tm today{};
  time_t t = static_cast<time_t>(now);
  ::gmtime_r(&t, &today);
  std::vector<FTPEntry> out;
  for (std::string_view line : lines(text)) {
    // Words with where each ends; the name is what follows the time or year, after one blank.
    std::vector<std::pair<std::string_view, size_t>> words;
    // Nine words reach the first word of the name in the common layout; the name itself is cut
    // from the line later, so that runs of blanks inside it survive.
    for (size_t i = 0; i < line.size() && words.size() < 9;) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) words.emplace_back(line.substr(start, i - start), i);
    }
    if (words.size() < 6 || line[0] == 't') continue;  // "total 12"
    // A month word counts only between a number (the size) and a day followed by a time or a year.
    // An owner or group called "may" therefore does not end the search unless its neighbours fit
    // as well.
    for (size_t m = 3; m + 2 < words.size(); ++m) {
      int month = monthOf(words[m].first);
      std::string_view day = words[m + 1].first, when = words[m + 2].first;
      if (!month || !digits(words[m - 1].first) || !digits(day)) continue;
      int year = 0, hour = 0, minute = 0;
      if (when.size() == 5 && when[2] == ':' && digits(when.substr(0, 2)) &&
          digits(when.substr(3))) {
        hour = std::stoi(std::string(when.substr(0, 2)));
        minute = std::stoi(std::string(when.substr(3)));
        year = today.tm_year + 1900;
        // "ls" gives the time only for the last six months: a date ahead (beyond a day of
        // clock difference) is of last year.
        std::tm cand{};
        cand.tm_year = year - 1900;
        cand.tm_mon = month - 1;
        cand.tm_mday = std::stoi(std::string(day));
        cand.tm_hour = hour;
        cand.tm_min = minute;
        // With now at 10 January 2025, "Dec 31 23:50" is first read as December 2025, which lies
        // ahead, and so becomes 2024. The day's grace keeps a file just written on a server whose
        // clock or zone runs ahead in the current year.
        if (::timegm(&cand) > now + 86400) --year;
      } else if (digits(when) && when.size() == 4) {
        year = std::stoi(std::string(when));
      } else {
        continue;
      }
      size_t nameAt = words[m + 2].second + 1;
      // A line that ends with its time has no name: nameAt is then one past the line's size, and
      // substr would throw.
      if (nameAt > line.size()) break;
      std::string name(line.substr(nameAt));
      if (line[0] == 'l') {
        // A link is listed as "current -> v2"; only "current" names the entry.
        if (size_t arrow = name.find(" -> "); arrow != std::string::npos) name.resize(arrow);
      }
      if (name.empty() || name == "." || name == "..") break;
      std::string_view size = words[m - 1].first;
      out.push_back({.Name = std::move(name),
                     .Size = size.size() < 20 ? std::stoull(std::string(size)) : 0,
                     .MTime = stamp(year, month, std::stoi(std::string(day)), hour, minute),
                     .Dir = line[0] == 'd'});
      break;
    }
  }
  return out;
}

namespace {

// The address a connection to addr reaches, as 4 bytes for IPv4 or 16 for IPv6: IPv4-mapped,
// IPv4-compatible (:: and ::1 among them) and NAT64 (64:ff9b::/96) addresses reach the IPv4
// address in their last four bytes. Empty when addr is no address.
std::string reachedAddress(std::string_view addr) {
  std::string s(addr);
  unsigned char b[16] = {};
  // The length of the result tells the family, and the explicit length keeps zero bytes, at which
  // a plain C string would end.
  if (::inet_pton(AF_INET, s.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 4);
  if (::inet_pton(AF_INET6, s.c_str(), b) != 1) return "";
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char compat[12] = {};
  static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b};
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, compat, 12) == 0 ||
      std::memcmp(b, nat64, 12) == 0) {
    return std::string(reinterpret_cast<char*>(b + 12), 4);
  }
  return std::string(reinterpret_cast<char*>(b), 16);
}

}  // namespace

// Works on the reached address in network byte order, so one IPv4 address gets one answer however
// it is spelt.
bool internalAddress(std::string_view addr) {
  std::string reached = reachedAddress(addr);
  if (reached.empty()) return true;  // not an address: refuse
  const auto* b = reinterpret_cast<const unsigned char*>(reached.data());
  if (reached.size() == 16) {
    if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
    // The low half of the second byte is the multicast scope, 2 being link-local; the high half
    // holds flags and is ignored, so ff12:: matches too.
    if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return true;  // ff02::/16 and its scopes
    return false;
  }
  if (b[0] == 127 || b[0] == 10) return true;
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return true;  // 100.64.0.0/10, providers' own
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return true;
  if (b[0] == 0) return true;  // 0.0.0.0/8: this host and its network
  return false;
}

namespace {

// Whether a and b reach the same address, however each is spelt.
bool sameAddress(const std::string& a, const std::string& b) {
  std::string x = reachedAddress(a);
  // Two strings that are not addresses both give an empty result, and must not count as equal.
  return !x.empty() && x == reachedAddress(b);
}

base::Result<std::vector<std::string>> resolve(std::string_view host) {
  auto addrs = base::ResolveHost(host);
  if (!addrs) return base::Err("can't resolve {}", base::Quote(host));
  return addrs;
}

}  // namespace

// One refused address refuses the host as a whole, because libcurl may try any address it is
// given. The list returned is the one that was checked; passed on as FTPDial's Addrs, it spares a
// second lookup that could answer differently.
base::Result<std::vector<std::string>> ftpTargetAllowed(std::string_view host,
                                                        const std::vector<std::string>& ownAddrs) {
  std::vector<std::string> addrs = TRY(resolve(host));
  for (const std::string& a : addrs) {
    // The server's own addresses may be public ones, which internalAddress has no reason to
    // refuse, so they are compared separately.
    bool own = std::any_of(ownAddrs.begin(), ownAddrs.end(),
                           [&](const std::string& o) { return sameAddress(a, o); });
    if (own || internalAddress(a)) {
      return base::Err(
          "{} points at a private or internal address ({}): an account reaches only servers on "
          "the public internet, never this server or a private network",
          host, a);
    }
  }
  return addrs;
}

// The constructors, assignment and destructor are defined here because unique_ptr needs the
// complete Conn to delete it.
FTPClient::FTPClient(std::unique_ptr<Conn> c) : c(std::move(c)) {}
FTPClient::FTPClient(FTPClient&&) noexcept = default;
FTPClient& FTPClient::operator=(FTPClient&&) noexcept = default;
FTPClient::~FTPClient() = default;

base::Result<FTPClient> FTPClient::Connect(const FTPDial& d) {
  std::string host(base::TrimSpace(d.Host));
  if (host.empty()) return base::Err("host required");
  if (!validHost(host)) return base::Err("invalid host {}", base::Quote(d.Host));
  if (d.Port < 1 || d.Port > 65535) return base::Err("invalid port {}", d.Port);
  // libcurl sends them as they are, as the arguments of USER and PASS.
  if (hasControl(d.User) || hasControl(d.Pass))
    return base::Err("the user name and password may not hold control characters");
  std::vector<std::string> addrs = d.Addrs;
  // No address rule applies to a name resolved here; that check is ftpTargetAllowed's.
  if (addrs.empty()) addrs = TRY(resolve(host));
  globalInit();
  auto c = std::make_unique<Conn>();
  c->easy = curl_easy_init();
  if (!c->easy) return base::Err("ftp: cannot start a connection");
  std::string urlHost = isIPv6(host) ? "[" + host + "]" : host;
  c->base = fmt::format("ftp://{}:{}", urlHost, d.Port);
  // The host is dialled only at the addresses given: curl never resolves it itself.
  std::string pinned = fmt::format("{}:{}:", urlHost, d.Port);
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) pinned += ',';
    pinned += isIPv6(addrs[i]) ? "[" + addrs[i] + "]" : addrs[i];
  }
  c->resolve = curl_slist_append(nullptr, pinned.c_str());
  CURL* e = c->easy;
  std::string user = base::TrimSpace(d.User).empty() ? "anonymous" : d.User;
  // Milliseconds are rounded up to whole seconds: 1500 gives 2. The minimum of 1 matters because 0
  // would switch the low-speed check off.
  long stall = std::max<long>(1, static_cast<long>((d.Stall.count() + 999) / 1000));
  curl_easy_setopt(e, CURLOPT_RESOLVE, c->resolve);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c->errbuf);
  curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(e, CURLOPT_PASSWORD, d.Pass.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(d.ConnectTimeout.count()));
  // Data connections go to the address of the control connection, not to the one in the server's
  // PASV reply, which could name another machine and bypass the pinned list.
  curl_easy_setopt(e, CURLOPT_FTP_SKIP_PASV_IP, 1L);
  curl_easy_setopt(e, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall);
  // Together with the time below, gives up when less than one byte a second arrives or leaves for
  // that long; a slow transfer that still moves goes on.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, c.get());
  curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(e, CURLOPT_READDATA, c.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onReply);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, c.get());
  prepare(*c, c->base + "/");
  // Connects and logs in without transferring anything, so a wrong password or an unreachable host
  // fails here and not at the first operation. It must follow prepare, which sets NOBODY back to
  // 0.
  curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  TRY(perform(*c));
  return FTPClient(std::move(c));
}

base::Result<std::vector<FTPEntry>> FTPClient::List(std::string_view path) {
  std::string p(path == "." ? std::string_view() : path);
  std::string url = TRY(urlOf(c->easy, c->base, p, /*dir=*/true));
  // The final slash makes libcurl list a folder; without it the last element would be retrieved as
  // a file.
  if (!url.ends_with('/')) url += '/';
  prepare(*c, url);
  curl_easy_setopt(c->easy, CURLOPT_CUSTOMREQUEST, "MLSD");
  if (perform(*c)) return parseMLSD(c->collected);
  // A server without machine listings: the "ls -l" form.
  prepare(*c, url);
  TRY(perform(*c));
  return parseUnixList(c->collected, static_cast<int64_t>(std::time(nullptr)));
}

base::Result<void> FTPClient::Retrieve(std::string_view path, const Sink& sink) {
  std::string url = TRY(urlOf(c->easy, c->base, path, false));
  prepare(*c, url);
  // The sink is borrowed for this call only. It is set after prepare, which nulls it, and cleared
  // afterwards so that no pointer to the caller's object stays behind.
  c->sink = &sink;
  auto r = perform(*c);
  c->sink = nullptr;
  return r;
}

base::Result<void> FTPClient::Store(std::string_view path, const Source& body) {
  std::string url = TRY(urlOf(c->easy, c->base, path, false));
  prepare(*c, url);
  curl_easy_setopt(c->easy, CURLOPT_UPLOAD, 1L);
  // As in Retrieve, set after prepare and dropped once the transfer ends.
  c->source = &body;
  auto r = perform(*c);
  c->source = nullptr;
  return r;
}

// One raw command on the control connection, sent after logging in at the login folder; a reply
// of 400 or more is the error. The path travels as it is, so it may not add a line.
base::Result<void> FTPClient::command(std::string_view verb, std::string_view path) {
  TRY(checkRemotePath(path));
  std::string line = fmt::format("{} {}", verb, path);
  curl_slist* quote = curl_slist_append(nullptr, line.c_str());
  prepare(*c, c->base + "/");
  curl_easy_setopt(c->easy, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c->easy, CURLOPT_QUOTE, quote);
  auto r = perform(*c);
  // libcurl holds the list without copying it, so it lets go before the list is freed; left set,
  // the command would also be sent again with the next operation.
  curl_easy_setopt(c->easy, CURLOPT_QUOTE, static_cast<curl_slist*>(nullptr));
  curl_slist_free_all(quote);
  if (!r) return base::Err("{} {}: {}", verb, path, r.error().message());
  return {};
}

base::Result<void> FTPClient::MakeDir(std::string_view path) { return command("MKD", path); }

base::Result<void> FTPClient::Delete(std::string_view path) { return command("DELE", path); }

namespace {

// An empty dir means the login folder, so the name stays relative. A dir of "/" gives "/name",
// which urlOf treats as absolute.
std::string joinRemote(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.ends_with('/')) return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::string joinLocal(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

// write may take only part of the data or be interrupted by a signal, so it goes on from where it
// stopped; shown serves only the error text.
base::Result<void> writeFully(int fd, const char* p, size_t n, std::string_view shown) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Err(base::ErrnoError(fmt::format("write {}", shown), errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Copies one file or, depth first, one folder into the local folder. The first error ends the
// whole copy, and what was copied before it stays.
base::Result<void> pullAt(FTPClient& c, std::string_view remote, bool isDir, const Tree& tree,
                          std::string_view local, int level) {
  std::string_view trimmed = remote;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string name = keepFileName(trimmed);
  if (name.empty()) return base::Err("bad remote name");
  std::string target = joinLocal(local, name);
  if (isDir) {
    // The server decides what its listings hold and could nest folders without end. The first
    // folder is level 1, so one at level kPullDepth is still copied and the next one down fails.
    if (level > kPullDepth)
      return base::Err("{}: folders deeper than {} levels are not copied", remote, kPullDepth);
    TRY(tree.MakeFolders(target));
    std::vector<FTPEntry> entries = TRY(c.List(trimmed));
    for (const FTPEntry& e : entries) {
      if (e.Name == "." || e.Name == "..") continue;
      TRY(pullAt(c, joinRemote(trimmed, e.Name), e.Dir, tree, target, level + 1));
    }
    return {};
  }
  // The local file is made when the first bytes arrive, so a retrieve the server refuses
  // leaves nothing behind.
  system::Fd out;
  Sink sink = [&](const char* data, size_t n) -> base::Result<void> {
    if (!out.ok()) out = TRY(tree.CreateFile(local, name));
    return writeFully(out.get(), data, n, target);
  };
  TRY(c.Retrieve(remote, sink));
  // An empty remote file brings no bytes, so the sink never ran; the file is made here, once the
  // retrieve has succeeded.
  if (!out.ok()) TRY(tree.CreateFile(local, name));
  return {};
}

}  // namespace

base::Result<void> ftpPull(FTPClient& c, std::string_view remote, bool isDir, const Tree& tree,
                           std::string_view local) {
  return pullAt(c, remote, isDir, tree, local, 1);
}

// Each file lands directly in the remote folder under its last name: "docs/a.txt" is stored as
// "a.txt". Names that clean to nothing or cannot be opened are passed over, while a failed read or
// store ends the push.
base::Result<void> ftpRemotePush(FTPClient& c, std::string_view remote,
                                 const std::vector<std::string>& names, const Tree& tree) {
  for (const std::string& name : names) {
    std::string rel = cleanRel(name);
    if (rel.empty()) continue;
    auto entry = tree.OpenEntry(rel);
    if (!entry) continue;
    std::string base = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    // entry owns the descriptor and stays alive until this name's Store has returned.
    int fd = entry->first.get();
    // The first block is read before the store begins, so a folder fails without leaving an
    // empty file on the server.
    char first[1 << 16];
    ssize_t got = ::read(fd, first, sizeof first);
    if (got < 0) return base::Err(base::ErrnoError(fmt::format("read {}", rel), errno));
    size_t pending = static_cast<size_t>(got), offset = 0;
    // Hands out the block already read, then the rest of the file. If libcurl asks for 16 KiB at a
    // time, a full first block of 64 KiB lasts four calls and the fifth reads on from the
    // descriptor, whose offset is already past it. For an empty file, the first call reads 0 and
    // ends the upload.
    Source body = [&](char* buf, size_t n) -> base::Result<size_t> {
      if (pending > 0) {
        size_t k = std::min(n, pending);
        std::memcpy(buf, first + offset, k);
        offset += k;
        pending -= k;
        return k;
      }
      for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return base::Err(base::ErrnoError(fmt::format("read {}", rel), errno));
        return static_cast<size_t>(r);
      }
    };
    TRY(c.Store(joinRemote(remote, base), body));
  }
  return {};
}

}  // namespace panel::files
