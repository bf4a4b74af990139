/*
 * Maps IP addresses to country codes by binary search over two range lists, one of 32-bit IPv4
 * numbers and one of 16-byte addresses. LoadGeo streams the table through zlib, hands its lines to
 * addRangeLine and sorts both lists with finish, which must run before the first Lookup. Table
 * lines and looked-up texts go through the same address parser, so both pick their list by the
 * same rule.
 */
#include "internal/analytics/geo.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace panel::analytics {

namespace {

// An address as 16 bytes (IPv4 as its mapped form) and whether it is an IPv4 address.
bool parseAddr(std::string_view text, std::array<uint8_t, 16>& out, bool& v4) {
  // 45 characters is the longest IPv6 text form, and the limit also leaves room in buf for the
  // terminator inet_pton needs.
  if (text.empty() || text.size() > 45) return false;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr a4{};
  if (::inet_pton(AF_INET, buf, &a4) == 1) {
    out = {};
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, buf, &a6) != 1) return false;
  std::memcpy(out.data(), &a6, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  v4 = std::memcmp(out.data(), kMapped, 12) == 0;
  return true;
}

uint32_t v4Number(const std::array<uint8_t, 16>& a) {
  return (uint32_t{a[12]} << 24) | (uint32_t{a[13]} << 16) | (uint32_t{a[14]} << 8) | a[15];
}

}  // namespace

void Geo::addRangeLine(std::string_view line) {
  size_t c1 = line.find(',');
  if (c1 == std::string_view::npos) return;
  size_t c2 = line.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return;
  std::array<uint8_t, 16> lo{}, hi{};
  bool lo4 = false, hi4 = false;
  if (!parseAddr(line.substr(0, c1), lo, lo4) ||
      !parseAddr(line.substr(c1 + 1, c2 - c1 - 1), hi, hi4)) {
    return;
  }
  std::string_view code = line.substr(c2 + 1);
  // Set nodes keep their address when others are added or the set is moved, so the ranges can hold
  // bare pointers to the code.
  auto it = codes.find(code);
  if (it == codes.end()) it = codes.emplace(code).first;
  const std::string* cc = &*it;
  // One end outside IPv4 sends the whole range to the 16-byte list, with an IPv4 end in its mapped
  // form.
  if (lo4 && hi4) {
    v4.push_back({v4Number(lo), v4Number(hi), cc});
  } else {
    v6.push_back({lo, hi, cc});
  }
}

void Geo::finish() {
  // Sorting by lo also orders the hi values as long as ranges do not overlap, and the searches on
  // hi in Lookup depend on that.
  std::sort(v4.begin(), v4.end(), [](const v4range& a, const v4range& b) { return a.lo < b.lo; });
  std::sort(v6.begin(), v6.end(), [](const v6range& a, const v6range& b) { return a.lo < b.lo; });
}

std::string_view Geo::Lookup(std::string_view ip) const {
  std::array<uint8_t, 16> a{};
  bool is4 = false;
  if (!parseAddr(ip, a, is4)) return {};
  const std::string* cc = nullptr;
  if (is4) {
    uint32_t n = v4Number(a);
    auto it = std::lower_bound(v4.begin(), v4.end(), n,
                               [](const v4range& r, uint32_t x) { return r.hi < x; });
    if (it != v4.end() && it->lo <= n) cc = it->cc;
  } else {
    auto it = std::lower_bound(v6.begin(), v6.end(), a,
                               [](const v6range& r, const std::array<uint8_t, 16>& x) {
                                 return r.hi < x;
                               });
    if (it != v6.end() && it->lo <= a) cc = it->cc;
  }
  if (cc == nullptr || cc->empty() || *cc == "ZZ") return {};
  return *cc;
}

base::Result<Geo> LoadGeo(const std::string& path) {
  bool gz = path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  if (gz) {
    // zlib reads a file without a gzip header as plain text; a ".gz" table must be gzip.
    std::FILE* head = std::fopen(path.c_str(), "rb");
    if (head == nullptr) return base::Err(base::ErrnoError("open " + path));
    unsigned char magic[2] = {0, 0};
    size_t got = std::fread(magic, 1, 2, head);
    std::fclose(head);
    if (got != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return base::Err("read {}: gzip: invalid header", path);
    }
  }
  gzFile f = ::gzopen(path.c_str(), "rb");
  if (f == nullptr) return base::Err(base::ErrnoError("open " + path));
  Geo g;
  constexpr size_t kMaxLine = 1 << 20;
  std::string pending;
  std::vector<char> buf(65536);
  bool failed = false;
  std::string why;
  for (;;) {
    int n = ::gzread(f, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int errnum = 0;
      why = ::gzerror(f, &errnum);
      failed = true;
      break;
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      g.addRangeLine(line);
    }
    // Only the unfinished last line stays for the next chunk, so the length limit below measures
    // that tail.
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      failed = true;
      why = "line too long";
      break;
    }
  }
  if (!failed) {
    // gzread returns 0 on a stream cut short as at its end; gzerror tells them apart.
    int errnum = 0;
    const char* msg = ::gzerror(f, &errnum);
    if (errnum != Z_OK && errnum != Z_STREAM_END) {
      failed = true;
      // The message belongs to f, so it is copied before gzclose frees it.
      why = msg;
    }
  }
  ::gzclose(f);
  if (failed) return base::Err("read {}: {}", path, why);
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    g.addRangeLine(line);
  }
  g.finish();
  return g;
}

}  // namespace panel::analytics
