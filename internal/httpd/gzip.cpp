/*
 * Compresses response bodies with zlib while a handler writes them, standing between the handler
 * and the real writer. The status comes first: WriteHeader settles whether a body follows and
 * adjusts the header fields, and Write, Flush and Close supply a 200 when none was given. Close
 * must come last because it ends the gzip stream. Gzip compresses whatever body the handler
 * answers, while GzipPages holds the choice back until the Content-Type can be read.
 */
#include "internal/httpd/gzip.h"

#include <zlib.h>

#include <optional>

#include "internal/httpd/sniff.h"

namespace panel::httpd {

struct GzipResponseWriter::Impl {
  z_stream z{};
  bool ready = false;
  ~Impl() {
    if (ready) deflateEnd(&z);
  }
};

GzipResponseWriter::GzipResponseWriter(ResponseWriter& inner)
    : inner(inner), impl(std::make_unique<Impl>()) {
  // windowBits 15 + 16: a gzip header and trailer instead of zlib's.
  impl->ready = deflateInit2(&impl->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                             Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipResponseWriter::~GzipResponseWriter() = default;

void GzipResponseWriter::WriteHeader(int code) {
  if (wroteHeader) {
    inner.WriteHeader(code);  // let the wrapped writer report the superfluous call
    return;
  }
  wroteHeader = true;
  // Even empty input yields a gzip header and trailer, so answers without a body must bypass the
  // stream; their fields stay as the handler set them.
  compressing = !((code >= 100 && code <= 199) || code == 204 || code == 304);
  if (compressing) {
    httpd::Header& h = inner.Header();
    h.Set("Content-Encoding", "gzip");
    h.Add("Vary", "Accept-Encoding");
    h.Del("Content-Length");
  }
  inner.WriteHeader(code);
}

Result<void> GzipResponseWriter::deflateAll(std::string_view data, int flush) {
  if (!impl->ready) return base::Err("gzip: stream not initialised");
  z_stream& z = impl->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char out[16384];
  // A full buffer may mean that more output waits: 40000 bytes leave as 16384, 16384 and 7232, and
  // the 9152 left free end the loop.
  do {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    int rc = deflate(&z, flush);
    // Z_BUF_ERROR is let through: it only means no progress was possible, as on a second flush
    // with nothing new.
    if (rc == Z_STREAM_ERROR) return base::Err("gzip: deflate failed");
    size_t n = sizeof out - z.avail_out;
    if (n > 0) TRY(inner.Write(std::string_view(out, n)));
  } while (z.avail_out == 0);
  return {};
}

Result<void> GzipResponseWriter::Write(std::string_view data) {
  if (closed) return base::Err("gzip: write after close");
  if (!wroteHeader) {
    // Has to happen before the body is compressed: the wrapped writer sees only gzip bytes and
    // would sniff those.
    if (!inner.Header().Has("Content-Type")) {
      inner.Header().Set("Content-Type", DetectContentType(data));
    }
    WriteHeader(200);
  }
  if (!compressing) return inner.Write(data);
  return deflateAll(data, Z_NO_FLUSH);
}

Result<void> GzipResponseWriter::Flush() {
  if (!wroteHeader) WriteHeader(200);
  // After Close the stream is finished and deflate would reject a sync flush, so only the wrapped
  // writer is flushed.
  if (compressing && !closed) TRY(deflateAll({}, Z_SYNC_FLUSH));
  return inner.Flush();
}

Result<void> GzipResponseWriter::Close() {
  if (closed) return {};
  if (!wroteHeader) WriteHeader(200);
  // Set before the trailer is written, so a repeated Close reports success and does not retry a
  // failed one.
  closed = true;
  if (!compressing) return {};
  return deflateAll({}, Z_FINISH);
}

// The first gzip or x-gzip item decides. In "deflate, gzip;q=0.5" the first item is skipped, the
// second trims to gzip, and 0.5 > 0 gives true.
bool AcceptsGzip(const Request& r) {
  for (const std::string& line : r.Header.Values("Accept-Encoding")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t semi = item.find(';');
      std::string_view coding = item.substr(0, semi);
      while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
      while (!coding.empty() && coding.back() == ' ') coding.remove_suffix(1);
      if (coding != "gzip" && coding != "x-gzip") continue;
      if (semi == std::string_view::npos) return true;
      std::string_view param = item.substr(semi + 1);
      size_t q = param.find("q=");
      if (q == std::string_view::npos) return true;
      return std::strtod(std::string(param.substr(q + 2)).c_str(), nullptr) > 0;
    }
  }
  return false;
}

Handler Gzip(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    if (!AcceptsGzip(r)) {
      // The plain answer depends on the request's Accept-Encoding too, so caches must be told.
      w.Header().Add("Vary", "Accept-Encoding");
      h(w, r);
      return;
    }
    GzipResponseWriter gz(w);
    h(gz, r);
    base::Ignore(gz.Close());
  };
}

namespace {

// Decides at the status (or the first write) whether the answer is a page to compress.
class PageGzipWriter : public ResponseWriter {
 public:
  explicit PageGzipWriter(ResponseWriter& inner) : inner(inner) {}

  httpd::Header& Header() override { return inner.Header(); }
  void WriteHeader(int code) override {
    decide();
    if (gz) return gz->WriteHeader(code);
    inner.WriteHeader(code);
  }
  Result<void> Write(std::string_view data) override {
    // Sniffing comes before decide, which goes by the Content-Type; after a WriteHeader without
    // one the answer stays uncompressed.
    if (!decided && !inner.Header().Has("Content-Type"))
      inner.Header().Set("Content-Type", DetectContentType(data));
    decide();
    return gz ? gz->Write(data) : inner.Write(data);
  }
  Result<void> Flush() override {
    decide();
    return gz ? gz->Flush() : inner.Flush();
  }
  bool CanFlush() const override { return inner.CanFlush(); }
  Result<std::shared_ptr<Stream>> Detach() override {
    if (gz) return base::Err("http: a compressed response cannot be detached");
    decided = true;
    return inner.Detach();
  }
  Result<void> Close() { return gz ? gz->Close() : Result<void>{}; }

 private:
  void decide() {
    if (decided) return;
    decided = true;
    const httpd::Header& h = inner.Header();
    if (h.Get("Content-Type").starts_with("text/html") && !h.Has("Content-Encoding"))
      gz.emplace(inner);
  }

  ResponseWriter& inner;
  // Built only for a page, so other answers set up no zlib stream.
  std::optional<GzipResponseWriter> gz;
  bool decided = false;
};

}  // namespace

Handler GzipPages(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    // A WebSocket's handshake takes the connection over from the writer it was given.
    if (!AcceptsGzip(r) || !r.Header.Get("Upgrade").empty()) return h(w, r);
    PageGzipWriter pages(w);
    h(pages, r);
    base::Ignore(pages.Close());  // the client sees a truncated page if the trailer is lost
  };
}

}  // namespace panel::httpd
