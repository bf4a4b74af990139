#include "internal/httpc/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"

namespace panel::httpc {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Idle pooled connections a client keeps; more concurrent requests get fresh ones that are
// closed when they finish.
constexpr std::size_t kMaxIdle = 16;
// Without a nearer deadline the transfer loop still wakes this often to look at its timers.
constexpr milliseconds kMaxPollWait{1000};

// libcurl's global set-up runs once, before the first handle, whichever thread gets there first.
CURLcode globalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// An HTTP token (RFC 9110): what method and header names are made of.
bool isToken(std::string_view s) {
  constexpr std::string_view kPunct = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kPunct.find(c) != std::string_view::npos;
  });
}

// A header value must not be able to end its line and start another header.
bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string x509Fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string fp = CertFingerprint({reinterpret_cast<const char*>(der), std::size_t(len)});
  OPENSSL_free(der);
  return fp;
}

// The fingerprint of the leaf certificate on the connection the transfer uses, "" without TLS.
std::string connectionFingerprint(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return {};
  }
  X509* leaf = SSL_get0_peer_certificate(static_cast<SSL*>(info->internals));
  return leaf ? x509Fingerprint(leaf) : std::string();
}

// Compares without regard to letter case, in time that does not depend on where they differ.
bool pinMatches(std::string_view got, std::string_view pin) {
  std::string lower(pin);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return base::ConstantTimeEqual(got, lower);
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// What the error text shows of a URL: everything but a user name and password in it.
struct UrlParts {
  std::string scheme;
  std::string display;
};

UrlParts parseUrl(std::string_view url) {
  UrlParts parts{"", std::string(url)};
  CURLU* u = curl_url();
  if (u == nullptr) return parts;
  const std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      parts.scheme = part;
      curl_free(part);
    }
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    if (curl_url_get(u, CURLUPART_URL, &part, 0) == CURLUE_OK) {
      parts.display = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  return parts;
}

// The message of a failed transfer: libcurl's detailed text when it wrote one.
std::string curlMessage(CURLcode code, const char* errbuf) {
  std::string_view text = trim(errbuf);
  return text.empty() ? curl_easy_strerror(code) : std::string(text);
}

// One pooled connection: an easy handle driven by its own multi handle, whose connection cache
// keeps the connection open between requests.
struct Slot {
  MultiPtr multi;
  EasyPtr easy;
  // The client's pin; the slot never outlives its client.
  const std::string* pin = nullptr;
  // Why the certificate check of the last handshake refused the server, for the error text.
  std::string certError;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Replaces OpenSSL's chain verification on connections of a pinning client: only the leaf's
// digest counts.
int pinCheck(X509_STORE_CTX* store, void* arg) {
  auto* slot = static_cast<Slot*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    slot->certError = "remote presented no certificate";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const std::string got = x509Fingerprint(leaf);
  if (!pinMatches(got, *slot->pin)) {
    slot->certError = fmt::format(
        "remote certificate fingerprint changed (got {}, pinned {}) — refusing to connect", got,
        *slot->pin);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

CURLcode installPinCheck(CURL*, void* sslCtx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslCtx), pinCheck, arg);
  return CURLE_OK;
}

// Stands in for the chain verification of a probe: notes the leaf's fingerprint and accepts it.
// A connect-only transfer leaves no connection behind to ask afterwards.
int recordLeaf(X509_STORE_CTX* store, void* arg) {
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    *static_cast<std::string*>(arg) = x509Fingerprint(leaf);
  }
  return 1;
}

CURLcode installLeafRecorder(CURL*, void* sslCtx, void* arg) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslCtx), recordLeaf, arg);
  return CURLE_OK;
}

// The state of one request while libcurl runs it; the callbacks below fill it in.
struct Transfer {
  const Request& req;
  CURL* easy;
  bool hasBody = false;
  Response resp{};
  bool sinkChosen = false;
  base::Writer* sink = nullptr;
  std::size_t bodyOffset = 0;
  Clock::time_point lastActivity = Clock::now();
  // When the request was written out: the header wait starts there.
  std::optional<Clock::time_point> sentAt{};
  bool headersDone = false;
  // A failure of the caller's reader or sink, which libcurl only sees as an abort.
  std::optional<base::Error> failure{};
};

// Runs a caller's callback so that an exception never unwinds through libcurl.
template <class F>
auto guarded(Transfer& t, std::string_view what, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    t.failure = base::Error(fmt::format("{}: {}", what, e.what()));
  } catch (...) {
    t.failure = base::Error(fmt::format("{}: unknown exception", what));
  }
  return base::Err(*t.failure);
}

size_t onHeader(char* data, size_t size, size_t count, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  const std::string_view line(data, size * count);
  t.lastActivity = Clock::now();
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx, a followed redirect, or the final one) starts afresh.
    t.resp.headers = Headers();
    t.resp.reason.clear();
    t.headersDone = false;
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = trim(rest);
    const auto space = rest.find(' ');
    t.resp.status = std::atoi(std::string(rest.substr(0, space)).c_str());
    if (space != std::string_view::npos) t.resp.reason = std::string(trim(rest.substr(space)));
    t.resp.peerFingerprint = connectionFingerprint(t.easy);
    return line.size();
  }
  if (trim(line).empty()) {
    if (t.resp.status >= 200) t.headersDone = true;
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.resp.headers.Add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  const std::string_view chunk(data, size * count);
  t.lastActivity = Clock::now();
  if (!t.sinkChosen) {
    t.sinkChosen = true;
    if (t.req.sink) {
      auto chosen = guarded(t, "response sink",
                            [&]() -> base::Result<base::Writer*> { return t.req.sink(t.resp); });
      if (!chosen) return CURL_WRITEFUNC_ERROR;
      t.sink = *chosen;
    }
  }
  if (t.sink == nullptr) {
    t.resp.body.append(chunk);
    return chunk.size();
  }
  auto written = guarded(t, "write response body", [&] { return t.sink->Write(chunk); });
  if (!written) {
    if (!t.failure) t.failure = written.error().Wrap("write response body");
    return CURL_WRITEFUNC_ERROR;
  }
  return chunk.size();
}

size_t onRead(char* buf, size_t size, size_t count, void* arg) {
  auto& t = *static_cast<Transfer*>(arg);
  std::size_t n = 0;
  if (t.req.bodyReader) {
    auto got = guarded(t, "read request body", [&] {
      return t.req.bodyReader({buf, size * count});
    });
    if (!got) {
      if (!t.failure) t.failure = got.error().Wrap("read request body");
      return CURL_READFUNC_ABORT;
    }
    n = std::min(*got, size * count);
  } else {
    n = std::min(size * count, t.req.body.size() - t.bodyOffset);
    std::memcpy(buf, t.req.body.data() + t.bodyOffset, n);
    t.bodyOffset += n;
  }
  t.lastActivity = Clock::now();
  if (n == 0) t.sentAt = t.lastActivity;
  return n;
}

// Called once the connection is up, right before the request goes out.
int onConnected(void* arg, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(arg);
  t.lastActivity = Clock::now();
  if (!t.hasBody) t.sentAt = t.lastActivity;
  return CURL_PREREQFUNC_OK;
}

void applyTLS(CURL* easy, const TLS& tls, Slot& slot) {
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  switch (tls.verify) {
    case Verify::kSystem:
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
      break;
    case Verify::kCAFile:
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(easy, CURLOPT_CAINFO, tls.caFile.c_str());
      // Only the file's roots: not the system directory beside it.
      curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
      break;
    case Verify::kPin:
      // Peer verification stays on so that the handshake runs the pin check, which replaces the
      // chain check; the host name is not compared.
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, installPinCheck);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &slot);
      // A resumed session skips the certificate check: every new connection must show its leaf.
      curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      break;
    case Verify::kNone:
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
  }
}

// The request's headers in libcurl's form, with libcurl's own additions that the caller did not
// ask for taken out.
base::Result<SlistPtr> headerList(const Request& req, const Options& opts, bool hasBody) {
  SlistPtr list;
  auto append = [&](const std::string& line) -> base::Result<void> {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return base::Err("out of memory");
    (void)list.release();
    list.reset(next);
    return {};
  };
  for (const auto& [name, value] : req.headers.Fields()) {
    if (!isToken(name)) return base::Err("invalid header name \"{}\"", name);
    if (!isFieldValue(value)) return base::Err("invalid value for header {}", name);
    // "Name;" is libcurl's way to send a header with an empty value.
    TRY(append(value.empty() ? name + ";" : name + ": " + value));
  }
  if (!opts.userAgent.empty() && !req.headers.Has("User-Agent")) {
    TRY(append("User-Agent: " + opts.userAgent));
  }
  if (hasBody) {
    // "Name:" removes a header libcurl would add on its own: a form content type and the
    // 100-continue handshake for large bodies.
    if (!req.headers.Has("Content-Type")) TRY(append("Content-Type:"));
    if (!req.headers.Has("Expect")) TRY(append("Expect:"));
  }
  return list;
}

base::Result<std::unique_ptr<Slot>> newSlot(const std::string* pin) {
  if (const CURLcode code = globalInit(); code != CURLE_OK) {
    return base::Err("initialise libcurl: {}", curl_easy_strerror(code));
  }
  auto slot = std::make_unique<Slot>();
  slot->multi.reset(curl_multi_init());
  slot->easy.reset(curl_easy_init());
  if (!slot->multi || !slot->easy) return base::Err("initialise libcurl: out of memory");
  slot->pin = pin;
  return slot;
}

// The CURLOPT_CONNECT_TO entry that sends every host and port of a request to address.
base::Result<SlistPtr> connectToList(std::string_view address) {
  std::string entry = address.find(':') == std::string_view::npos ? fmt::format("::{}:", address)
                                                                  : fmt::format("::[{}]:", address);
  SlistPtr list(curl_slist_append(nullptr, entry.c_str()));
  if (!list) return base::Err("initialise libcurl: out of memory");
  return list;
}

}  // namespace

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> init) {
  for (const auto& [name, value] : init) Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields.emplace_back(std::string(name), std::string(value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return base::EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (base::EqualFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields) {
    if (base::EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& f) { return base::EqualFold(f.first, name); });
}

struct Client::Impl {
  Options opts;
  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<Slot>> idle;

  base::Result<std::unique_ptr<Slot>> take() {
    {
      std::scoped_lock lock(mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    return newSlot(&opts.tls.pin);
  }

  void give(std::unique_ptr<Slot> slot) {
    std::scoped_lock lock(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(slot));
  }

  base::Result<Response> run(Slot& slot, const Request& req, const UrlParts& url) const;
};

// Drives one transfer on the slot's multi handle, so that the header wait, the stall watch and
// the caller's context are checked between libcurl's steps, which a plain blocking perform
// cannot do.
base::Result<Response> Client::Impl::run(Slot& slot, const Request& req,
                                         const UrlParts& url) const {
  CURL* easy = slot.easy.get();
  const Timeouts limits = req.timeouts.value_or(opts.timeouts);
  const bool streamedBody = static_cast<bool>(req.bodyReader);
  const bool hasBody = streamedBody || !req.body.empty() || req.method == "POST" ||
                       req.method == "PUT" || req.method == "PATCH";
  Transfer t{.req = req, .easy = easy, .hasBody = hasBody};

  curl_easy_reset(easy);
  slot.certError.clear();
  slot.errbuf[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot.errbuf);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  const char* protocols = opts.tls.verify == Verify::kPin ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, opts.followRedirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, long(opts.maxRedirects));
  applyTLS(easy, opts.tls, slot);
  if (!opts.unixSocket.empty()) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, opts.unixSocket.c_str());
  }
  SlistPtr connectTo;
  if (!opts.connectAddress.empty()) {
    connectTo = TRY(connectToList(opts.connectAddress));
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo.get());
  }
  if (limits.connect.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count()));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);

  if (hasBody) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    const curl_off_t size = streamedBody ? req.bodySize.value_or(-1) : curl_off_t(req.body.size());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  SlistPtr headers = TRY(headerList(req, opts, hasBody));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  CURLM* multi = slot.multi.get();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return base::Err("start request");
  const auto wake = req.ctx.OnCancel([multi] { curl_multi_wakeup(multi); });

  const auto start = Clock::now();
  std::optional<base::Error> timedOut;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      timedOut = base::Error(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }

    // The timers, each giving the time it fires; the nearest one bounds the wait below.
    const auto now = Clock::now();
    auto next = now + kMaxPollWait;
    auto expired = [&](Clock::time_point at) {
      next = std::min(next, at);
      return now >= at;
    };
    if (req.ctx.Done()) {
      timedOut = req.ctx.Err();
    } else if (auto deadline = req.ctx.Deadline(); deadline && expired(*deadline)) {
      timedOut = base::Error("context deadline exceeded");
    } else if (limits.total.count() > 0 && expired(start + limits.total)) {
      timedOut = base::Error(
          fmt::format("request timed out after {}", base::FormatDuration(limits.total)));
    } else if (limits.header.count() > 0 && !t.headersDone && t.sentAt &&
               expired(*t.sentAt + limits.header)) {
      timedOut = base::Error(fmt::format("timeout awaiting response headers ({})",
                                         base::FormatDuration(limits.header)));
    } else if (limits.stall.count() > 0 && expired(t.lastActivity + limits.stall)) {
      timedOut = base::Error(
          fmt::format("transfer stalled (no data for {})", base::FormatDuration(limits.stall)));
    }
    if (timedOut) break;

    const auto wait = std::chrono::ceil<milliseconds>(next - now);
    curl_multi_poll(multi, nullptr, 0, int(std::max<milliseconds::rep>(wait.count(), 1)), nullptr);
  }
  curl_multi_remove_handle(multi, easy);

  auto fail = [&](const base::Error& cause) {
    return base::Err(cause.Wrap(fmt::format("{} {}", req.method, url.display)));
  };
  if (timedOut) return fail(*timedOut);
  if (t.failure) return fail(*t.failure);
  if (result != CURLE_OK) {
    // The pin check's own words say more than libcurl's "certificate verify failed".
    if (!slot.certError.empty()) return fail(base::Error(slot.certError));
    return fail(base::Error(curlMessage(result, slot.errbuf)));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = int(status);
  return std::move(t.resp);
}

Client::Client(Options options) : impl(std::make_unique<Impl>()) {
  impl->opts = std::move(options);
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const Options& Client::options() const { return impl->opts; }

base::Result<Response> Client::Do(const Request& request) const {
  const UrlParts url = parseUrl(request.url);
  if (!isToken(request.method)) return base::Err("invalid HTTP method \"{}\"", request.method);
  if (impl->opts.tls.verify == Verify::kPin && !base::EqualFold(url.scheme, "https")) {
    return base::Err("{} {}: a pinned certificate needs an https:// URL", request.method,
                     url.display);
  }
  auto slot = TRY(impl->take());
  auto resp = impl->run(*slot, request, url);
  // A connection that failed or was cut short is not worth keeping.
  if (resp) impl->give(std::move(slot));
  return resp;
}

base::Result<Response> Client::Get(std::string_view url, Headers headers) const {
  return Do({.method = "GET", .url = std::string(url), .headers = std::move(headers)});
}

base::Result<Response> Client::Post(std::string_view url, std::string_view contentType,
                                    std::string body, Headers headers) const {
  if (!contentType.empty()) headers.Set("Content-Type", contentType);
  return Do({.method = "POST",
             .url = std::string(url),
             .headers = std::move(headers),
             .body = std::move(body)});
}

std::string CertFingerprint(std::string_view der) { return base::HexEncode(base::SHA256(der)); }

base::Result<std::string> PeerFingerprint(std::string_view url, milliseconds connectTimeout,
                                          std::string_view connectAddress) {
  const UrlParts parts = parseUrl(url);
  if (!base::EqualFold(parts.scheme, "https"))
    return base::Err("{}: not an https:// URL", parts.display);
  auto slot = TRY(newSlot(nullptr));
  CURL* easy = slot->easy.get();
  const std::string text(url);
  curl_easy_setopt(easy, CURLOPT_URL, text.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot->errbuf);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  SlistPtr connectTo;
  if (!connectAddress.empty()) {
    connectTo = TRY(connectToList(connectAddress));
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo.get());
  }
  applyTLS(easy, {.verify = Verify::kNone}, *slot);
  std::string fp;
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, installLeafRecorder);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &fp);
  if (connectTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeout.count()));
  }
  if (const CURLcode code = curl_easy_perform(easy); code != CURLE_OK) {
    return base::Err("{}: {}", parts.display, curlMessage(code, slot->errbuf));
  }
  if (fp.empty()) return base::Err("{}: remote presented no certificate", parts.display);
  return fp;
}

}  // namespace panel::httpc
