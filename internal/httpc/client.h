#pragma once
// The HTTP client through which the panel talks to outside servers: another panel's API behind a
// pinned certificate, the PowerDNS API, OAuth providers, release indexes, and local daemons on a
// unix socket. One Client holds its TLS policy, its default time-outs and a pool of connections;
// it is safe for concurrent requests, and each request reuses an idle pooled connection.
//
//   httpc::Client client({.tls = {.verify = httpc::Verify::kPin, .pin = savedPin}});
//   auto resp = TRY(client.Do({.method = "GET", .url = base + "/api/v1/whoami"}));
//   if (resp.status != 200) ...
//
// TLS always requires version 1.2 or newer. Redirects are not followed unless asked for, and
// proxies from the environment are not used: a daemon's traffic must not depend on what its
// parent process happened to export.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::httpc {

// HTTP header fields in the order they were added: names compare without regard to case, and a
// name may carry several values (Set-Cookie).
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  // Appends a value, keeping those already there.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of the name, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields; }

 private:
  std::vector<std::pair<std::string, std::string>> fields;
};

// How the server's certificate is checked.
enum class Verify {
  kSystem,  // chain to the system's trusted roots, and the URL's host name
  kCAFile,  // chain to the roots in TLS::caFile, and the URL's host name
  kPin,     // the leaf's SHA-256 fingerprint equals TLS::pin; no chain or host-name check
  kNone,    // any certificate; the fingerprint is still reported
};

struct TLS {
  Verify verify = Verify::kSystem;
  // PEM file of trusted roots, for kCAFile.
  std::string caFile{};
  // 64 hexadecimal digits, either case, no separators: the fingerprint the server's leaf
  // certificate must have, for kPin.
  std::string pin{};
};

// Time limits of one request; a zero duration means no limit.
struct Timeouts {
  // Reaching the server: the TCP connection and the TLS handshake.
  std::chrono::milliseconds connect{0};
  // The wait for the response headers, counted from the end of sending the request.
  std::chrono::milliseconds header{0};
  // The whole request, from start to the last byte of the response.
  std::chrono::milliseconds total{0};
  // The longest stretch without a byte moving in either direction.
  std::chrono::milliseconds stall{0};
};

struct Options {
  TLS tls{};
  Timeouts timeouts{};
  // When set, every request connects to this unix socket instead of the URL's host; the URL
  // (for example http://localhost/v1/info) still gives the path and the Host header.
  std::string unixSocket{};
  // When set (an IP address), every request connects there instead of looking the URL's host
  // up; the host name still goes into the Host header, SNI and the certificate check. A caller
  // that vetted the address it resolved dials exactly that address.
  std::string connectAddress{};
  // Redirects are handed back to the caller unless this is set.
  bool followRedirects = false;
  int maxRedirects = 10;
  // The User-Agent header of every request that does not set its own; none when empty.
  std::string userAgent{};
};

struct Response {
  int status = 0;
  // The reason phrase of the status line ("Not Found"); HTTP/2 carries none.
  std::string reason{};
  Headers headers{};
  // The body, unless the request streamed it to a writer.
  std::string body{};
  // CertFingerprint of the server's leaf certificate; empty for plain HTTP.
  std::string peerFingerprint{};
};

// Produces the next piece of a streamed request body into buf: the number of bytes written, 0 at
// the end of the body, or an error that ends the request.
using BodyReader = std::function<base::Result<std::size_t>(std::span<char> buf)>;

// Chooses where the response body goes once the final response's status and headers are in:
// the writer that receives it, or nullptr to keep it in Response::body.
using BodySink = std::function<base::Writer*(const Response& head)>;

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  // The request body; ignored when bodyReader is set.
  std::string body{};
  // A streamed request body, sent with bodySize as Content-Length, or chunked when bodySize is
  // unset.
  BodyReader bodyReader{};
  std::optional<std::int64_t> bodySize{};
  // Streams the response body instead of keeping it in memory.
  BodySink sink{};
  // Replaces the client's time-outs for this request.
  std::optional<Timeouts> timeouts{};
  // Ends the request early when cancelled or past its deadline.
  base::Context ctx{};
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends the request and returns the final response whatever its status; errors are transport
  // failures, refused certificates, time-outs and failures of the body reader or sink, and read
  // "<METHOD> <url>: <cause>".
  base::Result<Response> Do(const Request& request) const;

  base::Result<Response> Get(std::string_view url, Headers headers = {}) const;
  base::Result<Response> Post(std::string_view url, std::string_view contentType, std::string body,
                              Headers headers = {}) const;

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// 64 lowercase hexadecimal digits: the SHA-256 digest of a certificate's DER bytes.
std::string CertFingerprint(std::string_view der);

// Connects to an https:// URL's host (port 443 unless the URL names one), completes the TLS
// handshake without checking the certificate, and returns CertFingerprint of the leaf the
// server presented: what a caller shows before it pins a server on first contact.
// With connectAddress, the connection goes to that address as Options::connectAddress says.
base::Result<std::string> PeerFingerprint(std::string_view url,
                                          std::chrono::milliseconds connectTimeout,
                                          std::string_view connectAddress = {});

}  // namespace panel::httpc
