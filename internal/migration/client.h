#pragma once
// The destination's client of another panel's migration API: one HTTPS client per saved
// connection, authenticated with the source's API key and bound to the source's certificate by
// its SHA-256 fingerprint (trust on first use: the pages probe the fingerprint, the user saves
// it as the pin). Without a pin the source must hold a certificate the system trusts.
//
//   auto c = TRY(migration::newMigClient(conn.URL, conn.Token, conn.Fingerprint));
//   auto accounts = TRY(c->accounts());
//
// Every answer of the source is a failure unless its status is 200; the failure reads
// "remote panel: " and the source's "error" member or the status line.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/account.h"
#include "internal/backup/manifest.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/codec/codec.h"
#include "internal/httpc/client.h"
#include "internal/migration/listing.h"
#include "internal/migration/records.h"

namespace panel::migration {

// The one text of an address that is not an https URL with a host.
inline constexpr std::string_view kNeedHTTPS = "the panel URL must be an https:// address";

// The one text of a panel URL whose host an account owner may not reach.
inline constexpr std::string_view kNeedOtherServer = "the panel URL must name another server";

// How long a stream may go without a byte before the copy gives up.
inline constexpr std::chrono::seconds kStallPeriod{120};

// 64 lowercase hexadecimal digits of SHA-256 over a certificate's DER bytes.
std::string certFingerprint(std::string_view der);

// The fingerprint of the certificate the server at url presents (port 443 unless url names
// one), read without verifying it; with connectAddress, from that address (see
// otherServerAddress).
base::Result<std::string> probeFingerprint(std::string_view url,
                                           std::string_view connectAddress = {});

// The address of url's host that a connection of an account owner dials: the host is looked up
// once, and every address it resolves to must be another server's, not loopback, link-local,
// unspecified (IPv4 inside IPv6 judged as IPv4) or one of own, this server's addresses; else
// "the panel URL must name another server". Dialling the returned address (and never the name
// again) keeps a second lookup from answering otherwise.
base::Result<std::string> otherServerAddress(std::string_view url,
                                             const std::vector<std::string>& own);

// The failure text of a non-200 reply: its "error" member when the first 4096 bytes of the body
// are a JSON object with a non-empty one, else the status line ("404 Not Found").
std::string apiErrText(const httpc::Response& resp);

// The most each kind of JSON answer of the source may take, by what it can need: a status or a
// key's identity; a server description or an access report; the account list and one
// account's manifest (tens of thousands of items); a home listing (a million files).
inline constexpr size_t kSmallReplyLimit = size_t{64} << 10;
inline constexpr size_t kServerInfoLimit = size_t{4} << 20;
inline constexpr size_t kAccountListLimit = size_t{16} << 20;
inline constexpr size_t kManifestLimit = size_t{16} << 20;
inline constexpr size_t kListingLimit = size_t{256} << 20;

// The timing choices of a client; tests shorten them.
struct migClientTimes {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds header{30000};
  std::chrono::milliseconds stall{kStallPeriod};
};

class migClient {
 public:
  // connectAddress: see httpc::Options::connectAddress.
  migClient(std::string base, std::string token, std::string pin, migClientTimes times,
            std::string connectAddress = {});

  const std::string& baseURL() const { return base; }

  // Sends one request (a JSON body when body is set) and returns the reply whatever its status.
  // waitLong lets the wait for the reply's headers last up to the stall period (not the
  // header timeout), for endpoints that answer only after the source has staged or hashed an
  // account. With sink, a 200 reply's body goes there instead of into the response (a file of
  // the home, however large); without, a 200 body longer than limit fails the request.
  base::Result<httpc::Response> doRequest(std::string_view method, std::string_view path,
                                          const std::optional<std::string>& body,
                                          bool waitLong = false, base::Writer* sink = nullptr,
                                          size_t limit = kSmallReplyLimit) const;

  // Calls doRequest and decodes a 200 reply of at most limit bytes into out.
  template <class T>
  base::Result<void> getJSON(std::string_view method, std::string_view path,
                             const std::optional<std::string>& body, T& out, size_t limit,
                             bool waitLong = false) const {
    httpc::Response resp = TRY(doRequest(method, path, body, waitLong, nullptr, limit));
    if (resp.status != 200) return base::Err("remote panel: {}", apiErrText(resp));
    return codec::DecodeJSON(resp.body, out);
  }

  // Streams a 200 reply of POST path with body into out through the stall watchdog; unless
  // allowEmpty, a stream that delivered nothing fails ("remote panel: empty stream"). The wait
  // for the reply's headers lasts up to headerWait (none given: the stall period), or the
  // client's header timeout with headerLimit; past it the stream fails as a stalled one.
  base::Result<void> stream(std::string_view path, const std::string& body, base::Writer& out,
                            bool allowEmpty = false, bool headerLimit = false,
                            std::chrono::milliseconds headerWait = {}) const;
  // The wait for the headers of an export of an account of mb megabytes, which the source
  // stages before it answers: the stall period and the staging at 10 MB/s.
  std::chrono::milliseconds stagingWait(int64_t mb) const;

  // The source operations.
  base::Result<MigrateServerInfo> serverInfo() const;
  base::Result<migWhoami> whoami() const;
  base::Result<std::vector<migAccount>> accounts() const;
  base::Result<backup::Manifest> manifest(std::string_view account) const;
  // The exports; stageMB: the account's size as its manifest gives it (see stagingWait).
  base::Result<void> download(std::string_view account, const backup::excludeSet* ex,
                              base::Writer& out, int64_t stageMB = 0) const;
  base::Result<void> stateBundle(std::string_view account, const backup::excludeSet* ex,
                                 base::Writer& out, int64_t stageMB = 0) const;
  // The whole home with every digest.
  base::Result<std::vector<syncFile>> files(std::string_view account,
                                            const backup::excludeSet* ex) const;
  // The home listing; quick: the source may leave the digests out (HomeListing says whether it
  // did, and a source of an earlier version never does).
  base::Result<HomeListing> listing(std::string_view account, const backup::excludeSet* ex,
                                    bool quick) const;
  // The digests of the files at paths (see kSumsPerAsk), as the source lists those files.
  base::Result<std::vector<syncFile>> fileSums(std::string_view account,
                                               const std::vector<std::string>& paths) const;
  // The tar stream of the account's home files at paths (see filetar.h) into out.
  base::Result<void> filesTar(std::string_view account, const std::vector<std::string>& paths,
                              base::Writer& out) const;
  base::Result<void> dbDump(std::string_view account, std::string_view db, base::Writer& out) const;
  base::Result<void> suspend(std::string_view account) const;
  // Never fails: a failure is a report whose Err holds its text.
  MigrateAccessReport accessReport(std::string_view account) const;
  // Whether addresses were added; a 404 (the source does not serve the domain) is false and no
  // failure.
  base::Result<bool> addSiteIP(std::string_view account, std::string_view domain,
                               const std::vector<std::string>& ips) const;

 private:
  std::string base;
  std::string token;
  migClientTimes times;
  httpc::Client http;
};

// A client for url with the source's API key and pin (empty: the system's trusted roots); with
// connectAddress, every request goes to that address.
base::Result<std::unique_ptr<migClient>> newMigClient(std::string_view url, std::string_view key,
                                                      std::string_view pin,
                                                      migClientTimes times = {},
                                                      std::string_view connectAddress = {});

// The request of an account with the exclude set's names as skip lists (none without a set).
migReqAccount accountRequest(std::string_view account, const backup::excludeSet* ex);

}  // namespace panel::migration
