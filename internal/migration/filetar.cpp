/*
 * Turns home files into one tar stream and takes such a stream apart again. On the sending side,
 * sendFilesTar opens each path, writes a head built from its fstat, then copies the content
 * through one shared buffer and closes with the end marker. On the receiving side, TarReader is a
 * state machine driven by Write, which accepts pieces cut at any byte and moves between header,
 * PAX, content and padding phases. The PAX values wait in its state until the file header after
 * them uses them up. The caller must call finish after the last Write, because a stream cut short
 * is not an error to Write itself.
 */
#include "internal/migration/filetar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/migration/homesync.h"

namespace panel::migration {
namespace {

constexpr size_t kBlock = 512;
// Bounds what the reader holds in memory for a PAX body, which is collected whole before it is
// parsed.
constexpr int64_t kMaxPAX = 64 << 10;
// The largest size the header's own eleven octal digits hold; the PAX size says it anyway.
constexpr uint64_t kOctalSizeMax = (uint64_t{1} << 33) - 1;
constexpr size_t kPiece = 256 << 10;

// The outer modulo turns a full block of padding into none: 1300 gives 512 - 276 = 236, while 1024
// gives 512 and so 0.
size_t padOf(int64_t size) { return (kBlock - static_cast<size_t>(size) % kBlock) % kBlock; }

void putOctal(std::string& h, size_t at, size_t width, uint64_t v) {
  // width - 1 digits, then the NUL.
  for (size_t i = width - 1; i-- > 0;) {
    h[at + i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  h[at + width - 1] = '\0';
}

// The eight checksum bytes count as spaces whatever they hold, so the same sum comes out before
// the field is filled in and when the reader checks it.
unsigned headerSum(std::string_view h) {
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; i++)
    sum += (i >= 148 && i < 156) ? unsigned{' '} : static_cast<unsigned char>(h[i]);
  return sum;
}

std::string ustarHeader(std::string_view name, uint64_t size, char type, uint32_t mode,
                        int64_t mtime) {
  std::string h(kBlock, '\0');
  // Cut at 99 bytes so that a NUL still ends the field.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 99));
  putOctal(h, 100, 8, mode);
  putOctal(h, 108, 8, 0);
  putOctal(h, 116, 8, 0);
  // A size too big for eleven digits goes as 0; the reader prefers the PAX size, so nothing is
  // lost.
  putOctal(h, 124, 12, size <= kOctalSizeMax ? size : 0);
  // A time before 1970 becomes 0, as the cast would make a huge number of it.
  putOctal(h, 136, 12, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  h[156] = type;
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  // Filled in last, since the sum covers the other fields. Six digits are enough: 512 bytes of 255
  // add up to 130560, below 8^6.
  putOctal(h, 148, 7, headerSum(h));
  h[155] = ' ';
  return h;
}

// "<len> key=value\n", len counting the whole record with its own digits.
std::string paxRecord(std::string_view key, std::string_view value) {
  size_t rest = key.size() + value.size() + 3;
  // The length counts its own digits, so it is raised until it agrees with itself. For path=ab,
  // rest is 9: the first try of 10 has two digits, giving 11, and 11 holds.
  size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) len = std::to_string(len).size() + rest;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// The octal number of a header field: leading spaces, digits, then a NUL, a space or the end.
std::optional<uint64_t> readOctal(std::string_view f) {
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') i++;
  uint64_t v = 0;
  bool any = false;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; i++) {
    // Checked before the shift, which would drop the top bits.
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v << 3 | static_cast<uint64_t>(f[i] - '0');
    any = true;
  }
  for (; i < f.size(); i++)
    if (f[i] != '\0' && f[i] != ' ') return std::nullopt;
  // A blank field is no number, not 0.
  if (!any) return std::nullopt;
  return v;
}

std::optional<int64_t> readDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: empty, overflowing, negative or trailing input gives nothing.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Sends one open file as a member of size bytes: cut at size, padded with zero bytes to it.
base::Result<void> sendMember(int fd, int64_t size, base::Writer& w, std::string& buf) {
  int64_t left = size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, kPiece));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error are treated alike: the head has already promised size bytes, so
    // the rest is made up with zeros.
    if (n <= 0) break;
    TRY(w.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
    left -= n;
  }
  if (left > 0) {
    // The buffer still holds file bytes from earlier reads, which must not go out as padding.
    std::fill(buf.begin(), buf.end(), '\0');
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, kPiece));
      TRY(w.Write(std::string_view(buf.data(), n)));
      left -= static_cast<int64_t>(n);
    }
  }
  return w.Write(tarPad(size));
}

}  // namespace

std::string tarMemberHead(std::string_view path, int64_t size, uint32_t mode, int64_t mtime) {
  // For path a and size 5 the records are "9 path=a" and "9 size=5", each with its newline: 18
  // bytes, padded with 494.
  std::string pax = paxRecord("path", path) + paxRecord("size", std::to_string(size));
  return ustarHeader("PaxHeader", pax.size(), 'x', 0644, 0) + pax +
         tarPad(static_cast<int64_t>(pax.size())) +
         ustarHeader("file", static_cast<uint64_t>(size), '0', mode & 07777, mtime);
}

std::string tarPad(int64_t size) { return std::string(padOf(size), '\0'); }

std::string tarEnd() { return std::string(2 * kBlock, '\0'); }

base::Result<void> sendFilesTar(const std::string& home, const std::vector<std::string>& paths,
                                base::Writer& w) {
  std::string buf(kPiece, '\0');
  for (const std::string& rel : paths) {
    SyncOpen f = openSyncable(home, rel);
    if (!f.ok()) continue;
    struct stat st {};
    // Asked of the open descriptor, so size, mode and time belong to the very file that is read.
    if (::fstat(f.fd, &st) != 0) {
      ::close(f.fd);
      continue;
    }
    auto sent = w.Write(tarMemberHead(rel, st.st_size, st.st_mode, st.st_mtime));
    if (sent) sent = sendMember(f.fd, st.st_size, w, buf);
    ::close(f.fd);
    // Looked at after the close, because TRY returns at once and would leak the descriptor.
    TRY(sent);
  }
  return w.Write(tarEnd());
}

struct TarReader::state {
  enum class phase { header, pax, content, padding, ended };
  Callbacks cb;
  phase at = phase::header;
  std::string buf;
  // Bytes still to come in the pax, content or padding phase; the header phase goes by the length
  // of buf instead.
  int64_t left = 0;
  int zeroBlocks = 0;
  // The PAX header before the next member.
  std::string paxPath;
  std::optional<int64_t> paxSize;
  // The member being read.
  std::string path;
  int64_t size = 0;
  base::Writer* sink = nullptr;
  bool whole = true;

  base::Result<void> header() {
    std::string_view h = buf;
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) {
      // After the first zero block the phase stays header, so the next block must be zero too.
      if (++zeroBlocks == 2) at = phase::ended;
      return {};
    }
    if (zeroBlocks > 0) return base::Err("file batch: a member after an end block");
    auto sum = readOctal(h.substr(148, 8));
    if (!sum || *sum != headerSum(h)) return base::Err("file batch: a damaged header");
    auto octalSize = readOctal(h.substr(124, 12));
    if (!octalSize) return base::Err("file batch: a damaged header");
    char type = h[156];
    if (type == 'x') {
      if (*octalSize > static_cast<uint64_t>(kMaxPAX))
        return base::Err("file batch: a PAX header over 64 KiB");
      at = phase::pax;
      left = static_cast<int64_t>(*octalSize);
      buf.clear();
      return left == 0 ? pax() : base::Result<void>{};
    }
    if (type != '0' && type != '\0') return base::Err("file batch: a member that is not a file");
    if (paxPath.empty()) return base::Err("file batch: a member without its name");
    // Taken out along with paxSize below, so that a later member cannot inherit them.
    path = std::exchange(paxPath, {});
    size = paxSize ? *paxSize : static_cast<int64_t>(*octalSize);
    paxSize.reset();
    sink = TRY(cb.member(path, size));
    whole = true;
    at = phase::content;
    left = size;
    buf.clear();
    // An empty file is finished here, without waiting for more input.
    return left == 0 ? memberEnd() : base::Result<void>{};
  }

  base::Result<void> pax() {
    std::string_view rest = buf;
    while (!rest.empty()) {
      size_t space = rest.find(' ');
      auto len =
          space == std::string_view::npos ? std::nullopt : readDecimal(rest.substr(0, space));
      // These checks also keep the substr below from going under zero: a length of space + 1 would
      // end on the space itself, not a newline. For "9 path=a" and its newline, space is 1 and the
      // record is the 6 bytes from offset 2.
      if (!len || *len <= static_cast<int64_t>(space) || static_cast<size_t>(*len) > rest.size() ||
          rest[static_cast<size_t>(*len) - 1] != '\n')
        return base::Err("file batch: a damaged PAX header");
      std::string_view rec = rest.substr(space + 1, static_cast<size_t>(*len) - space - 2);
      rest.remove_prefix(static_cast<size_t>(*len));
      // Split at the first equals sign, so a path may contain more of them.
      size_t eq = rec.find('=');
      if (eq == std::string_view::npos) return base::Err("file batch: a damaged PAX header");
      std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
      if (key == "path") {
        paxPath = std::string(value);
      } else if (key == "size") {
        paxSize = readDecimal(value);
        if (!paxSize) return base::Err("file batch: a damaged PAX size");
      }
    }
    at = phase::padding;
    // Must be worked out before buf is cleared.
    left = static_cast<int64_t>(padOf(static_cast<int64_t>(buf.size())));
    buf.clear();
    return {};
  }

  base::Result<void> memberEnd() {
    sink = nullptr;
    // For a member without a writer whole is still true, so the callback has to know itself that
    // it gave none.
    TRY(cb.done(path, whole));
    at = phase::padding;
    left = static_cast<int64_t>(padOf(size));
    return {};
  }
};

TarReader::TarReader(Callbacks cb) : s(std::make_unique<state>()) { s->cb = std::move(cb); }
TarReader::~TarReader() = default;

base::Result<void> TarReader::Write(std::string_view data) {
  state& t = *s;
  while (!data.empty()) {
    switch (t.at) {
      case state::phase::header: {
        size_t n = std::min(kBlock - t.buf.size(), data.size());
        t.buf.append(data.substr(0, n));
        data.remove_prefix(n);
        if (t.buf.size() == kBlock) {
          auto done = t.header();
          // Still in the header phase means a zero block or an error; the other outcomes have
          // cleared buf themselves. Done before TRY, which may return.
          if (t.at == state::phase::header) t.buf.clear();
          TRY(done);
        }
        break;
      }
      case state::phase::pax: {
        size_t n =
            static_cast<size_t>(std::min<int64_t>(t.left, static_cast<int64_t>(data.size())));
        t.buf.append(data.substr(0, n));
        data.remove_prefix(n);
        t.left -= static_cast<int64_t>(n);
        if (t.left == 0) TRY(t.pax());
        break;
      }
      case state::phase::content: {
        size_t n =
            static_cast<size_t>(std::min<int64_t>(t.left, static_cast<int64_t>(data.size())));
        // A failed writer spoils its own member, not the stream: the remaining bytes are counted
        // off unwritten and done hears of it.
        if (t.sink && t.whole && !t.sink->Write(data.substr(0, n))) t.whole = false;
        data.remove_prefix(n);
        t.left -= static_cast<int64_t>(n);
        if (t.left == 0) TRY(t.memberEnd());
        break;
      }
      case state::phase::padding: {
        size_t n =
            static_cast<size_t>(std::min<int64_t>(t.left, static_cast<int64_t>(data.size())));
        data.remove_prefix(n);
        t.left -= static_cast<int64_t>(n);
        // With no padding due, this pass takes no bytes and the same data goes on as a header.
        if (t.left == 0) t.at = state::phase::header;
        break;
      }
      case state::phase::ended:
        // Further zero bytes pass, as tar writers may fill up their last record with them.
        if (std::any_of(data.begin(), data.end(), [](char c) { return c != '\0'; }))
          return base::Err("file batch: data after the end");
        data = {};
        break;
    }
  }
  return {};
}

base::Result<void> TarReader::finish() const {
  if (s->at != state::phase::ended) return base::Err("file batch: the stream ended early");
  return {};
}

}  // namespace panel::migration
