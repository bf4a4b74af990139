#pragma once
// Gzip compression of responses: a response writer that compresses what the handler writes,
// and a handler wrapper that uses it when the client accepts gzip. The answer carries
// "Content-Encoding: gzip" and "Vary: Accept-Encoding", and loses any Content-Length (the
// compressed length differs). A Content-Type left unset is sniffed from the uncompressed
// bytes.
//
//   mux.Handle("/app.js", httpd::Gzip(serveScript));

#include <memory>

#include "internal/httpd/http.h"

namespace panel::httpd {

class GzipResponseWriter : public ResponseWriter {
 public:
  explicit GzipResponseWriter(ResponseWriter& inner);
  // Does not write the trailer: call Close.
  ~GzipResponseWriter() override;

  httpd::Header& Header() override { return inner.Header(); }
  void WriteHeader(int code) override;
  Result<void> Write(std::string_view data) override;
  // Pushes what was compressed so far (a sync flush) and flushes the wrapped writer.
  Result<void> Flush() override;
  bool CanFlush() const override { return inner.CanFlush(); }
  // Ends the gzip stream; nothing may be written afterwards.
  Result<void> Close();

  struct Impl;  // implementation detail: the zlib stream

 private:
  Result<void> deflateAll(std::string_view data, int flush);

  ResponseWriter& inner;
  std::unique_ptr<Impl> impl;
  bool wroteHeader = false;
  bool compressing = false;  // false for answers that carry no body
  bool closed = false;
};

// Whether an Accept-Encoding header of r names gzip with a weight above 0.
bool AcceptsGzip(const Request& r);

// Runs h with its answer compressed when the client accepts gzip; else unchanged.
Handler Gzip(Handler h);

// As Gzip, for the answers of h that are HTML pages (Content-Type text/html, not encoded
// already); every other answer (a stream, a download, a detached or hijacked response) goes
// out as h writes it.
Handler GzipPages(Handler h);

}  // namespace panel::httpd
