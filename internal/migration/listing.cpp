/*
 * Writes a list of files as JSON and reads such a reply back. listingJSON builds the text by hand
 * and leaves out optional members that are zero, empty or false. listingReader goes through the
 * text once with a pull parser: callbacks choose a reader for each member and return false to
 * stop, and read() turns that into one error with its offset. Unknown members are skipped, and
 * members may come in any order.
 */
#include "internal/migration/listing.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>

#include "internal/base/go_format.h"
#include "internal/base/json_pull.h"

namespace panel::migration {
namespace {

// The reply's strings are file names, whose bytes need not be text. Members the listing does
// not know may nest only this deep: the reader descends by recursion, and its stack is a
// request thread's.
constexpr base::JSONPullOptions kListingJSON{.checkUTF8 = false, .maxDepth = 256};

// One pass over the text of a reply straight into its entries.
class listingReader {
 public:
  explicit listingReader(std::string_view text) : in(text, kListingJSON) {}

  base::Result<HomeListing> read() {
    HomeListing out;
    std::vector<syncFile>& files = out.files;
    bool ok = in.object([&](std::string_view key) {
      if (key == "listed_at") return integer(out.listedAt);
      if (key == "quick") return flag(out.quick);
      if (key != "files") return in.skip();
      files.clear();  // of two "files" members, the last counts
      // A null list counts as an empty one.
      if (in.null()) return true;
      return in.array([&] {
        syncFile f;
        if (!entry(f)) return false;
        files.push_back(std::move(f));
        return true;
      });
    });
    // A complete object followed by more text is refused, not cut short.
    if (ok && !in.atEnd()) ok = in.fail("text after the reply");
    if (!ok) return base::Err("json: {} at offset {}", in.error(), in.offset());
    return out;
  }

 private:
  // A member left out keeps the default of syncFile; listingJSON relies on this for mode, md5 and
  // link.
  bool entry(syncFile& f) {
    return in.object([&](std::string_view key) {
      if (key == "path") return text(f.Path);
      if (key == "size") return integer(f.Size);
      if (key == "mtime") return integer(f.MTime);
      if (key == "mode") return integer(f.Mode);
      if (key == "md5") return text(f.MD5);
      if (key == "link") return text(f.Link);
      return in.skip();
    });
  }

  bool text(std::string& out) {
    if (in.null()) {
      out.clear();
      return true;
    }
    std::string_view v;
    if (!in.string(v)) return false;
    out.assign(v);
    return true;
  }

  bool flag(bool& out) {
    // The first character decides the value, null counting as false; skip() then moves past it.
    char c = in.peek();
    if (c != 't' && c != 'f' && c != 'n') return in.fail("expected true or false");
    out = c == 't';
    return in.skip();
  }

  bool integer(int64_t& out) {
    if (in.null()) {
      out = 0;
      return true;
    }
    std::string_view t;
    bool integral = false;
    if (!in.number(t, integral)) return false;
    // A fraction such as 1.5 is an error and is not rounded.
    if (!integral) return in.fail("a number that is not an integer");
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // Values outside 64 bits are refused, such as 9223372036854775808, one above the largest.
    if (ec != std::errc() || end != t.data() + t.size()) return in.fail("an integer out of range");
    return true;
  }

  base::JSONPull in;
};

}  // namespace

// Without files, time or quick the result is {"files":[]}: the list is written even when empty.
std::string listingJSON(const std::vector<syncFile>& files, int64_t listedAt, bool quick) {
  std::string out;
  // Only an estimate to save reallocations: 10 files reserve 1168 bytes, and the string grows if
  // that is too little.
  out.reserve(48 + files.size() * 112);  // about what one entry with a digest takes
  out += '{';
  // Zero or a negative time means "not known" and is left out.
  if (listedAt > 0) fmt::format_to(std::back_inserter(out), "\"listed_at\":{},", listedAt);
  if (quick) out += "\"quick\":true,";
  out += "\"files\":[";
  for (size_t i = 0; i < files.size(); i++) {
    const syncFile& f = files[i];
    if (i > 0) out += ',';
    out += "{\"path\":";
    // Quoted by the helper, since a file name may itself contain quotes or backslashes.
    base::AppendQuoteJSON(out, f.Path);
    fmt::format_to(std::back_inserter(out), ",\"size\":{},\"mtime\":{}", f.Size, f.MTime);
    if (f.Mode != 0) fmt::format_to(std::back_inserter(out), ",\"mode\":{}", f.Mode);
    if (!f.MD5.empty()) {
      out += ",\"md5\":";
      base::AppendQuoteJSON(out, f.MD5);
    }
    if (!f.Link.empty()) {
      out += ",\"link\":";
      base::AppendQuoteJSON(out, f.Link);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

// For callers that need only the files: the time and the quick flag are dropped, errors are passed
// on.
base::Result<std::vector<syncFile>> readListing(std::string_view text) {
  return std::move(TRY(readHomeListing(text)).files);
}

// Each call has its own reader, and a failure returns the error alone, without the entries read so
// far.
base::Result<HomeListing> readHomeListing(std::string_view text) {
  return listingReader(text).read();
}

}  // namespace panel::migration
