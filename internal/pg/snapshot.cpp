// The snapshot container: names, the signing key, the signed manifest in the gzip header's
// comment, and the verification and classification of a file.

#include "internal/pg/snapshot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/json_parse.h"
#include "internal/base/sha256_writer.h"
#include "internal/base/strings.h"
#include "internal/pg/util.h"
#include "internal/system/dirfd.h"

namespace panel::pg {

namespace {

// Writes a dump as a gzip file whose header carries a signed manifest with the body's SHA-256, and
// later checks such a file against it. writeSignedSnapshot spools the raw dump to learn its hash,
// signs with the local key through signManifest, and compresses the spool through SignedGzip.
// pgVerifyAndClassify unpacks the file through SnapshotBody, hashes and classifies the body, and
// compares both with what parseComment accepts. Signing and checking share the key file, which
// pgSnapSecret creates on first need, so a file signed with another key is reported as foreign.
constexpr size_t kKeyBytes = 32;
// Both classifying functions look at this many body bytes at most, so they judge the same text.
constexpr size_t kHeadBytes = 4096;
constexpr size_t kCommentMax = 4096;

// Serialises the first creation of the key within the panel's process: a short key file is
// replaced, which an exclusive link cannot do.
std::mutex keyCreateMu;

// Anything except "infra" counts as "full", the empty string included.
std::string normVariant(std::string_view v) { return v == "infra" ? "infra" : "full"; }

// Reads the whole file (at most max bytes); nothing when it cannot be opened.
std::optional<std::string> readKeyFile(const std::string& path) {
  // A symbolic link in the key's place is not followed and reads as a missing key.
  system::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    if (out.size() > 1 << 20) break;
  }
  return out;
}

// The output holds letters, digits, "-" and "_" only, which leaves "." free as the separator in a
// manifest and puts no zero byte into the gzip comment.
std::string b64url(std::string_view s) {
  return base::Base64Encode(s, base::Base64Alphabet::kURL, base::Padding::kNone);
}

// A gzip stream over a file descriptor, with the header's comment set and MTIME 0.
class SignedGzip {
 public:
  SignedGzip(int fd, std::string comment) : fd(fd), comment(std::move(comment)) {
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    ok = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
         Z_OK;
    if (!ok) return;
    head.text = 0;
    head.time = 0;
    head.os = 3;
    // The member is meant, as the parameter of the same name has been moved from. zlib keeps the
    // pointers to head and to this text and reads them when the first output is made, so the
    // object must stay where it is.
    head.comment = reinterpret_cast<Bytef*>(this->comment.data());
    ok = deflateSetHeader(&zs, &head) == Z_OK;
  }
  ~SignedGzip() { deflateEnd(&zs); }

  base::Result<void> write(std::string_view data, bool finish) {
    if (!ok) return base::Err("gzip: cannot start the stream");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::array<char, 64 * 1024> out;
    for (;;) {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return base::Err("gzip: stream error");
      size_t got = out.size() - zs.avail_out;
      FdWriter w(fd);
      if (got) TRY(w.Write(std::string_view(out.data(), got)));
      // Without finish the call is done when the input is used up and the buffer is not full; a
      // full buffer may mean that more output is waiting. With finish only the end of the stream
      // counts, after the trailer has been written.
      if (finish ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) return {};
    }
  }

 private:
  int fd;
  std::string comment;
  z_stream zs{};
  gz_header head{};
  bool ok = false;
};

// The gunzipped body of a file, read after its header: the comment (when the header has one)
// is known once the first read returns.
class SnapshotBody {
 public:
  explicit SnapshotBody(const std::string& path) {
    fd = system::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return;
    unsigned char magic[2] = {0, 0};
    // pread leaves the file position at 0, so inflate still sees the header from its first byte.
    if (::pread(fd.get(), magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return;
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return;
    inited = true;
    commentBuf.resize(kCommentMax);
    head.comment = reinterpret_cast<Bytef*>(commentBuf.data());
    // One byte less than the buffer: the last one keeps its zero from resize, so the text always
    // ends inside the buffer. A longer comment arrives cut off and then fails the signature check.
    head.comm_max = static_cast<uInt>(commentBuf.size() - 1);
    if (inflateGetHeader(&zs, &head) != Z_OK) return;
    gzip = true;
  }
  ~SnapshotBody() {
    if (inited) inflateEnd(&zs);
  }

  // Whether the file opened and begins with the gzip magic.
  bool isGzip() const { return gzip; }
  // After the first read: whether the header was whole, and its comment.
  bool headerRead() const { return head.done == 1; }
  std::optional<std::string> comment() const {
    // zlib sets the pointer to null when the header has no comment, which tells an unsigned file
    // from one with an empty comment.
    if (head.done != 1 || head.comment == Z_NULL) return std::nullopt;
    return std::string(commentBuf.c_str());
  }

  // Up to buf.size() body bytes; 0 at the end of the first member; an error for damaged data.
  base::Result<size_t> read(std::span<char> buf) {
    if (!gzip || ended) return 0;
    for (;;) {
      // Input left from the last call is used first. A file that ends before the stream does is an
      // error, so a truncated snapshot cannot pass for a complete one.
      if (zs.avail_in == 0) {
        ssize_t n = ::read(fd.get(), in.data(), in.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Err(base::ErrnoError("read"));
        if (n == 0) return base::Err("gzip: unexpected end of the compressed stream");
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      size_t got = buf.size() - zs.avail_out;
      if (rc == Z_STREAM_END)
        ended = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR)
        return base::Err("gzip: invalid data");
      // inflate may take in header bytes without giving any output. The loop then goes on, because
      // a return of 0 has to mean the end.
      if (got || ended) return got;
    }
  }

 private:
  system::Fd fd{-1};
  z_stream zs{};
  gz_header head{};
  std::string commentBuf;
  std::array<char, 64 * 1024> in{};
  bool inited = false, gzip = false, ended = false;
};

}  // namespace

// The order matters. The infra form is recognised by its opening brace after blanks. The cluster
// heading is looked for before the single-database one, since a cluster dump also contains the
// headings of its databases. An empty body is unknown.
pgBodyClass pgClassifyBody(std::string_view head) {
  size_t i = 0;
  while (i < head.size() &&
         (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) {
    ++i;
  }
  if (i < head.size() && head[i] == '{') {
    return {"infra", "No user data — roles + structure", true};
  }
  if (head.find("PostgreSQL database cluster dump") != std::string_view::npos) {
    return {"full", "Full cluster (all databases + roles)", true};
  }
  if (head.find("PostgreSQL database dump") != std::string_view::npos) {
    return {"userdump", "A single account database backup — not a cluster snapshot", false};
  }
  return {"unknown", "Unknown / not a PostgreSQL snapshot", false};
}

// Case, surrounding blanks, a directory and an ".enc" ending are ignored, so
// "/a/PG-Full-x.SQL.GZ.enc" is accepted. Only the name is judged, not the content.
bool isPGSnapshotFile(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  if (size_t slash = n.rfind('/'); slash != std::string::npos) n.erase(0, slash + 1);
  if (n.ends_with(".enc")) n.resize(n.size() - 4);
  return (n.starts_with("pg-full-") && n.ends_with(".sql.gz")) ||
         (n.starts_with("pg-infra-") && n.ends_with(".json.gz"));
}

// The endings are removed from the outside in, and the last two parts form the time, so a host may
// contain dashes: pg-full-web-1-A-B.sql.gz gives "web-1" and "A-B". With fewer than four parts
// both strings are empty.
std::pair<std::string, std::string> pgParseSnapName(std::string_view name) {
  std::string n(name);
  for (std::string_view suffix : {".enc", ".gz", ".sql", ".json"}) {
    if (n.ends_with(suffix)) n.resize(n.size() - suffix.size());
  }
  std::vector<std::string> parts = split(n, '-');
  if (parts.size() < 4) return {};
  std::string when = parts[parts.size() - 2] + "-" + parts.back();
  std::vector<std::string> host(parts.begin() + 2, parts.end() - 2);
  return {join(host, "-"), when};
}

// A quick look that unpacks only the start of the body and checks no signature, so damage further
// on goes unnoticed. Nothing is returned for a file that could not be restored as a cluster.
std::optional<pgSnapMeta> pgClassifySnapshot(const std::string& path) {
  SnapshotBody body(path);
  if (!body.isGzip()) return std::nullopt;
  std::string head;
  std::array<char, 8192> buf;
  while (head.size() < kHeadBytes) {
    auto n = body.read(buf);
    if (!n || *n == 0) break;
    head.append(buf.data(), *n);
  }
  if (head.size() > kHeadBytes) head.resize(kHeadBytes);
  pgBodyClass c = pgClassifyBody(head);
  if (!c.Restorable) return std::nullopt;
  pgSnapMeta m;
  m.Variant = c.Variant;
  m.Kind = c.Kind;
  m.Restorable = true;
  return m;
}

std::string Snapshots::hostName() const {
  std::string h = deps.hostname ? deps.hostname() : "";
  return h.empty() ? "server" : h;
}

std::string Snapshots::pgSnapshotSeries(std::string_view variant) const {
  // Without a sanitizer the raw host name is not used, as it could hold characters unfit for a
  // file name.
  std::string host = deps.sanitizeHost ? deps.sanitizeHost(hostName()) : "server";
  return "pg-" + normVariant(variant) + "-" + host;
}

std::string Snapshots::pgSnapshotName(std::string_view variant) const {
  std::string v = normVariant(variant);
  return pgSnapshotSeries(v) + "-" + (deps.stamp ? deps.stamp() : "") +
         (v == "infra" ? ".json.gz" : ".sql.gz");
}

// Returns the whole key file when it has at least 32 bytes; a longer one is used in full. Signing
// and checking both come through here, so they agree on it.
base::Result<std::string> Snapshots::pgSnapSecret() const {
  const std::string& path = deps.keyPath;
  if (auto k = readKeyFile(path); k && k->size() >= kKeyBytes) return *k;
  std::scoped_lock lock(keyCreateMu);
  // Read again under the lock, because another thread may have made the key while this one waited.
  if (auto k = readKeyFile(path); k && k->size() >= kKeyBytes) return *k;
  std::string key = TRY(base::TryRandomBytes(kKeyBytes));
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  if (!dir.empty()) TRY(base::MkdirAll(dir, 0750));
  std::string tmp = path + ".new-" + base::HexEncode(base::RandomBytes(8));
  {
    system::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return base::Err(base::ErrnoError("create " + path));
    FdWriter w(fd.get());
    // The key is flushed before it gets its final name, so that name does not lead to a
    // half-written key after a crash.
    if (auto r = w.Write(key); !r || ::fsync(fd.get()) != 0) {
      ::unlink(tmp.c_str());
      return base::Err("write {}: {}", path, r ? "fsync failed" : r.error().message());
    }
  }
  // A missing key is linked into place, so a key another process made first is never
  // replaced: that one is read again. A short key is replaced.
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return key;
  }
  int err = errno;
  // EEXIST means that the name is taken, by a complete key to be used or by something too short or
  // unreadable, which the rename below replaces. Other errors end the attempt.
  if (err != EEXIST) {
    ::unlink(tmp.c_str());
    return base::Err(base::ErrnoError("create " + path, err));
  }
  if (auto k = readKeyFile(path); k && k->size() >= kKeyBytes) {
    ::unlink(tmp.c_str());
    return *k;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Err(base::ErrnoError("replace " + path, e));
  }
  return key;
}

base::Result<std::string> Snapshots::signManifest(int64_t v, std::string_view variant,
                                                  std::string_view host, std::string_view ts,
                                                  std::string_view sha) const {
  std::string key = TRY(pgSnapSecret());
  nlohmann::ordered_json j;
  j["v"] = v;
  j["variant"] = std::string(variant);
  j["host"] = std::string(host);
  j["ts"] = std::string(ts);
  j["sha"] = std::string(sha);
  // The MAC covers exactly these bytes, and they travel in the comment themselves, so the checking
  // side need not rebuild the JSON in the same form.
  std::string body = j.dump();
  return b64url(body) + "." + b64url(base::HMACSHA256(key, body));
}

// The second value tells whether the MAC matched under the local key. It is false as well when the
// comment is malformed or the key cannot be had.
std::pair<pgSnapManifest, bool> Snapshots::parseComment(std::string_view comment) const {
  size_t dot = comment.find('.');
  if (dot == std::string_view::npos) return {};
  auto body =
      base::Base64Decode(comment.substr(0, dot), base::Base64Alphabet::kURL, base::Padding::kNone);
  auto mac =
      base::Base64Decode(comment.substr(dot + 1), base::Base64Alphabet::kURL, base::Padding::kNone);
  if (!body || !mac) return {};
  auto key = pgSnapSecret();
  if (!key) return {};
  // The MAC is compared before the JSON is parsed, so only text signed with this key reaches the
  // parser.
  if (!base::ConstantTimeEqual(base::HMACSHA256(*key, *body), *mac)) return {};
  pgSnapManifest m;
  nlohmann::json j = base::ParseJSONText(*body, false);
  if (j.is_object()) {
    // A missing field or one of another type becomes "". An empty sha matches no digest, so such a
    // manifest never ends as verified.
    auto str = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (auto it = j.find("v"); it != j.end() && it->is_number_integer()) m.v = it->get<int64_t>();
    m.variant = str("variant");
    m.host = str("host");
    m.ts = str("ts");
    m.sha = str("sha");
  }
  return {m, true};
}

base::Result<void> Snapshots::writeSignedSnapshot(const std::string& path, std::string_view variant,
                                                  const Producer& produce) const {
  std::string dir = path.rfind('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  std::string raw = dir + "/pgraw-" + base::HexEncode(base::RandomBytes(16));
  system::Fd tmp(::open(raw.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!tmp.ok()) return base::Err(base::ErrnoError("create " + raw));
  // Removes the spool's name on every way out, errors included.
  struct Unlink {
    std::string p;
    ~Unlink() { ::unlink(p.c_str()); }
  } gone{raw};
  std::string sha;
  {
    FdWriter file(tmp.get());
    base::SHA256Writer digest(&file);
    // The producer writes through the digest into the spool. The manifest needs this hash and
    // stands in front of the compressed body, which is why the dump cannot be compressed as it
    // arrives.
    TRY(produce(digest));
    sha = digest.Hex();
  }
  std::string ts = deps.stamp ? deps.stamp() : "";
  std::string comment = TRY(signManifest(1, normVariant(variant), hostName(), ts, sha));
  if (::lseek(tmp.get(), 0, SEEK_SET) != 0) return base::Err(base::ErrnoError("seek " + raw));
  // The target is opened only after the dump and the signature have succeeded, so a failed dump
  // leaves an older file at this path as it was.
  system::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return base::Err(base::ErrnoError("create " + path));
  SignedGzip gz(out.get(), comment);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(tmp.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::ErrnoError("read " + raw));
    if (n == 0) break;
    TRY(gz.write(std::string_view(buf.data(), static_cast<size_t>(n)), false));
  }
  // An empty last write flushes what deflate still holds and adds the gzip trailer.
  TRY(gz.write({}, true));
  if (::fsync(out.get()) != 0) return base::Err(base::ErrnoError("write " + path));
  return {};
}

// Verify keeps its initial value for a file that is not gzip, has a broken header or carries no
// comment. Otherwise it is "foreign" when the signature does not match the local key, "tampered"
// when it matches but the content differs, and "verified" when both agree.
pgSnapMeta Snapshots::pgVerifyAndClassify(const std::string& path) const {
  pgSnapMeta m;
  SnapshotBody body(path);
  if (!body.isGzip()) return m;
  std::string head;
  base::SHA256Writer digest;
  std::array<char, 8192> buf;
  bool whole = false;
  for (;;) {
    auto n = body.read(buf);
    if (!n) break;
    if (*n == 0) {
      // Only a clean end of the stream sets this. After a read error the digest covers just a
      // part, so the hash is not accepted.
      whole = true;
      break;
    }
    std::string_view got(buf.data(), *n);
    if (head.size() < kHeadBytes) head.append(got.substr(0, kHeadBytes - head.size()));
    base::Ignore(digest.Write(got));
  }
  if (!body.headerRead()) return m;
  pgBodyClass c = pgClassifyBody(head);
  m.Variant = c.Variant;
  m.Kind = c.Kind;
  m.Restorable = c.Restorable;
  std::optional<std::string> comment = body.comment();
  if (!comment) return m;
  auto [man, valid] = parseComment(*comment);
  if (!valid) {
    m.Verify = "foreign";
    return m;
  }
  bool shaOK = whole && digest.Hex() == man.sha;
  // The signed variant has to fit what the body shows: "full" over a body that starts with a brace
  // is classified as infra and fails. A manifest without a variant is judged by its hash alone.
  bool variantOK = man.variant.empty() || man.variant == c.Variant;
  if (shaOK && variantOK) {
    m.Verify = "verified";
    // Host and time are passed on only from a verified manifest.
    m.Host = man.host;
    m.Ts = man.ts;
  } else {
    m.Verify = "tampered";
  }
  return m;
}

}  // namespace panel::pg
