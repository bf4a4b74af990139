#pragma once
// One access-log line of the combined format (optionally followed by the request time, as
// nginx's $request_time or Apache's %D write it) as a parsed request, and the classifiers of
// its user agent. Every field of the line comes from whoever sent the request, so the parser
// relies only on the first space, the first pair of brackets and the double quotes, and bounds
// the texts it keeps.
//
//   if (auto hit = analytics::parseLine(line)) bucket.add(*hit);

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace panel::analytics {

// The longest path, referrer host, method or client address kept from a line; longer texts
// are cut, so that a hostile line cannot make a day file or a query grow without bound.
inline constexpr size_t kMaxField = 512;

// The largest response size a line may claim: bigger than anything a site sends, small enough
// that sums of many claims stay far from overflow (they saturate anyway, see addBytes).
inline constexpr int64_t kMaxResponseBytes = int64_t{1} << 40;

// a + b for byte counts, held at the largest int64_t instead of wrapping: the sizes come from
// log lines whoever sent the request can shape.
inline int64_t addBytes(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

// One accepted line. Its texts point into the line it was parsed from or are static texts, so
// a hit is used while its line is: counting a request copies only the keys a map has not seen.
struct logHit {
  int64_t Time = 0;       // request time, Unix seconds
  int32_t Offset = 0;     // the line's own UTC offset, seconds east
  std::string_view IP;    // client address as logged
  std::string_view Path;  // request path without its query
  int64_t Status = 0;
  int64_t Bytes = 0;         // 0 to kMaxResponseBytes
  std::string_view Ref;      // referrer host
  std::string_view UA;       // user agent as logged
  std::string_view Country;  // filled by the collector
  std::string_view OS;
  std::string_view Device;
  std::string_view Method;
  int64_t ReqMs = 0;  // request time in milliseconds, 0 when not logged
  bool Bot = false;
  // botFamily and browser of the agent (static texts), as the bucket counts them.
  std::string_view Family, Browser;
};

// The parsed request of line (without its line end), or nullopt for a rejected line; the hit
// points into line.
std::optional<logHit> parseLine(std::string_view line);

// Milliseconds of a request-time field: decimal seconds ("0.012") or integer microseconds
// ("1500"); 0 for "-", empty, negative or non-numeric text.
int64_t parseReqTime(std::string_view s);
// The path up to its first "?".
std::string_view stripQuery(std::string_view path);
// The host part of a referrer ("https://a.example:8080/x" gives "a.example:8080").
std::string_view refHost(std::string_view ref);

bool isBot(std::string_view ua);
std::string_view botFamily(std::string_view ua);
std::string_view browser(std::string_view ua);
std::string_view osFamily(std::string_view ua);
std::string_view deviceType(std::string_view ua);

// What the classifiers say of one user agent.
struct uaClass {
  bool Bot = false;
  std::string_view Family, Browser, OS, Device;  // static texts
};
uaClass classify(std::string_view ua);

// A cache of classify keyed by user agent, for one collection pass: a log holds few distinct
// agents, and classification lower-cases the agent and scans it for dozens of markers. The
// cache forgets everything when it reaches its size, so a flood of distinct agents costs
// memory only up to that size. Agents longer than any browser sends are not kept: a line
// may be a megabyte long.
class uaCache {
 public:
  // Valid until the next call.
  const uaClass& Get(std::string_view ua);

 private:
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxKeptAgent = 2048;
  uaClass unkept;  // the class of the last agent too long to keep
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uaClass, keyHash, std::equal_to<>> entries;
  // The entries found last, told apart by their length before their text: the requests of a
  // few visitors interleave, and an agent is longer than hashing it is worth.
  using entry = std::pair<const std::string, uaClass>;
  std::array<const entry*, 8> recent{};
  size_t next = 0;
};

// parseLine with the agent classified through cache.
std::optional<logHit> parseLine(std::string_view line, uaCache& cache);

}  // namespace panel::analytics
