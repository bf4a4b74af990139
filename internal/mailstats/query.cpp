// Range queries over the day files: the daily series and totals of one domain, and the
// received and sent sums the overview pages list for many domains at once.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/mailstats/civil.h"
#include "internal/mailstats/collector.h"

namespace panel::mailstats {

// Accepts 1 to 253 bytes of dot-separated labels, each 1 to 63 bytes of ASCII letters, digits, "-"
// and "_" with no hyphen at either end. Since no label may be empty, "a..b", ".com" and
// "example.com." are all refused, while a single label such as "localhost" passes. Neither "/" nor
// "|" can get through, which matters because the name goes into file paths and into the keys of
// sums.
bool validDomain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

template <class F>
void Collector::walkDays(std::string_view domain, base::Time from, base::Time to, F&& f) const {
  // An invalid domain makes no call of f at all, so Query then returns an empty report and Summary
  // returns zeros.
  if (!validDomain(domain)) return;
  int64_t end = to.Unix();
  // The start is rounded down to midnight UTC and the end is inclusive. From 100000 to 172800 the
  // walk visits 86400 and 172800, so a range touching part of a day takes in that whole day.
  for (int64_t t = floorDiv(from.Unix(), 86400) * 86400; t <= end; t += 86400) {
    f(t, dateText(t));
  }
}

// Holds mu while every day file of the range is read. A day without a file still adds a point of
// zeros, because loadDay then returns an empty Day, so the series has no gaps.
Report Collector::Query(std::string_view domain, base::Time from, base::Time to) {
  std::lock_guard<std::mutex> lock(mu);
  Report r;
  Day total;
  walkDays(domain, from, to, [&](int64_t t, const std::string& date) {
    Day d = loadDay(dayPath(domain, date));
    r.Series.push_back({t, d.RecvCount, d.SentCount, d.RecvBytes, d.SentBytes});
    total.merge(d);
  });
  r.Recv = total.RecvCount;
  r.Sent = total.SentCount;
  r.RecvBytes = total.RecvBytes;
  r.SentBytes = total.SentBytes;
  r.Delivered = total.Delivered;
  r.Deferred = total.Deferred;
  r.Bounced = total.Bounced;
  r.Rejected = total.Rejected;
  r.Spam = total.Spam;
  r.Sizes = total.Sizes;
  r.Hourly = total.Hourly;
  for (const auto& [addr, b] : total.Boxes) r.Boxes.push_back({addr, b.Sent, b.Recv, b.Bytes});
  // Busiest first by messages in both directions; the address breaks ties so that equal boxes keep
  // the same order between calls.
  std::sort(r.Boxes.begin(), r.Boxes.end(), [](const MBoxKV& a, const MBoxKV& b) {
    if (a.Sent + a.Recv != b.Sent + b.Recv) return a.Sent + a.Recv > b.Sent + b.Recv;
    return a.Addr < b.Addr;
  });
  // Cut only after sorting, so the busiest remain. The totals above still include the mail of the
  // boxes dropped here.
  if (r.Boxes.size() > 12) r.Boxes.resize(12);
  return r;
}

// Returns received, then sent. The counts of each day are kept in sums under mu, so an unchanged
// file costs one stat instead of being unpacked and parsed again.
std::pair<int64_t, int64_t> Collector::Summary(std::string_view domain, base::Time from,
                                               base::Time to) {
  std::lock_guard<std::mutex> lock(mu);
  std::pair<int64_t, int64_t> sum{0, 0};
  walkDays(domain, from, to, [&](int64_t, const std::string& date) {
    std::string path = dayPath(domain, date);
    // The stamp is taken before the file is read. If the file is replaced in between, the older
    // stamp is kept with the newer counts, and the next call reads it again.
    std::optional<FileStamp> now = fileStamp(path);
    DaySum& kept = sums[std::string(domain) + "|" + date];
    // A file replaced after it was read (or first read now) is read again; one that is gone
    // counts nothing.
    if (!now || kept.stamp != now) {
      Day d = now ? loadDay(path) : Day{};
      kept = {now, d.RecvCount, d.SentCount};
    }
    sum.first += kept.recv;
    sum.second += kept.sent;
  });
  return sum;
}

std::string reportJSON(const Report& r) {
  using json = nlohmann::ordered_json;
  json j;
  json series = json::array();
  for (const Point& p : r.Series) {
    // nlohmann turns a list of pairs that each begin with a string into an object, so every point
    // becomes one object with named members.
    series.push_back({{"t", p.T},
                      {"recv", p.Recv},
                      {"sent", p.Sent},
                      {"recvBytes", p.RecvBytes},
                      {"sentBytes", p.SentBytes}});
  }
  j["series"] = std::move(series);
  j["recv"] = r.Recv;
  j["sent"] = r.Sent;
  j["recvBytes"] = r.RecvBytes;
  j["sentBytes"] = r.SentBytes;
  j["delivered"] = r.Delivered;
  j["deferred"] = r.Deferred;
  j["bounced"] = r.Bounced;
  j["rejected"] = r.Rejected;
  j["spam"] = r.Spam;
  json boxes = json::array();
  for (const MBoxKV& b : r.Boxes) {
    boxes.push_back({{"addr", b.Addr}, {"sent", b.Sent}, {"recv", b.Recv}, {"bytes", b.Bytes}});
  }
  j["boxes"] = std::move(boxes);
  j["sizes"] = r.Sizes;
  j["sizeLabels"] = kSizeLabels;
  j["hourly"] = r.Hourly;
  // With the replace handler, bytes that are not valid UTF-8, for instance in an address, become
  // U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace panel::mailstats
