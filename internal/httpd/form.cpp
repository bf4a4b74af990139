// Form values of a request: the query, URL-encoded bodies and multipart/form-data bodies, with
// the limits of Go's net/http (10 MB of URL-encoded body; multipart files in memory up to the
// caller's threshold, the rest streamed to temporary files; at most 1000 parts).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/httpd/http.h"

namespace panel::httpd {

namespace {

// 10,485,760 bytes. It caps a URL-encoded body and is also the allowance added to the memory
// threshold for multipart values that are not files.
constexpr int64_t kMaxFormBytes = 10 << 20;
constexpr size_t kMaxParts = 1000;
// Tested before each further read while the end of the headers has not been found, so it stops the
// buffering rather than measuring the headers exactly.
constexpr size_t kMaxPartHeaderBytes = 10 << 10;

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits a header value such as `form-data; name="a"; filename="b.txt"` into the value and
// its parameters (keys lower-cased, quoted strings unquoted).
std::pair<std::string, std::map<std::string, std::string>> parseMediaType(std::string_view v) {
  std::map<std::string, std::string> params;
  size_t semi = v.find(';');
  std::string type = lowerTrim(v.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  // For form-data; name="a"; filename="b.txt" the first round skips the blank, takes the key name
  // and the quoted a, and leaves the rest from the next semicolon on; the second round does the
  // same for filename.
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ';'))
      rest.remove_prefix(1);
    size_t eq = rest.find('=');
    // Text without an equals sign ends the parsing; the parameters found so far are kept.
    if (eq == std::string_view::npos) break;
    std::string key = lowerTrim(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      // A backslash is dropped and the character after it taken literally, so an escaped quote
      // does not end the string. Semicolons inside the quotes belong to the value.
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
      }
      // i stands on the closing quote, or at the end of the input when the quote is never closed;
      // min keeps the removal in range then.
      rest.remove_prefix(std::min(rest.size(), i + 1));
    } else {
      size_t end = rest.find(';');
      value = std::string(rest.substr(0, end));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // emplace does not overwrite, so the first of several parameters with the same key wins.
    params.emplace(std::move(key), std::move(value));
  }
  return {std::move(type), std::move(params)};
}

// Reads a body ahead for the multipart scanner.
class Buffered {
 public:
  // The body is only referenced and must outlive this object.
  explicit Buffered(BodyReader& b) : body(b) {}
  // Reads more; false at the end of the body.
  Result<bool> fill() {
    if (eof) return false;
    // Once everything is consumed the buffer restarts at the front, which costs no copying.
    if (off > 0 && off == data.size()) {
      data.clear();
      off = 0;
    }
    char buf[32 << 10];
    size_t n = TRY(body.Read(buf, sizeof buf));
    if (n == 0) {
      eof = true;
      return false;
    }
    data.append(buf, n);
    return true;
  }
  // The view points into data, so it must be taken again after fill or consume, either of which
  // may move or erase the bytes.
  std::string_view view() const { return std::string_view(data).substr(off); }
  // n must not exceed the size of the view. Consuming normally just advances the offset; the
  // erase, which shifts the remaining bytes, waits until more than 1 MiB lies behind.
  void consume(size_t n) {
    off += n;
    if (off > (1 << 20)) {
      data.erase(0, off);
      off = 0;
    }
  }

 private:
  BodyReader& body;
  std::string data;
  size_t off = 0;
  bool eof = false;
};

// Where the bytes of one uploaded file go: memory first, a temporary file past the budget (or,
// without spill, nowhere: the form is too large).
class FileSink {
 public:
  // Both references must outlive the sink. memoryLeft is the budget shared by the files of one
  // form.
  FileSink(FileHeader& f, int64_t& memoryLeft, bool spill)
      : file(f), memoryLeft(memoryLeft), spill(spill) {}
  Result<void> write(std::string_view chunk) {
    file.Size += static_cast<int64_t>(chunk.size());
    // The budget is not charged until close, so the file's whole size so far is compared. With 16
    // bytes left and 10 held, a chunk of 7 makes 17 and moves the file to disk. An open fd keeps
    // later chunks going to disk.
    if (fd < 0 && static_cast<int64_t>(file.content.size() + chunk.size()) <= memoryLeft) {
      file.content.append(chunk);
      return {};
    }
    if (!spill) return base::Err("multipart: message too large");
    if (fd < 0) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "multipart-XXXXXX").string();
      // mkstemp replaces the X characters in place, so tmpl holds the real path afterwards. It is
      // recorded before the first write, so that the FileHeader removes the file even when that
      // write fails.
      fd = mkstemp(tmpl.data());
      if (fd < 0) return base::Err(base::ErrnoError("multipart: create temporary file"));
      file.tmpPath = tmpl;
      // The bytes held in memory go first, to keep the content in order; then their memory is
      // released.
      TRY(writeFd(file.content));
      file.content.clear();
      file.content.shrink_to_fit();
    }
    return writeFd(chunk);
  }
  Result<void> close() {
    if (fd < 0) {
      // Only files that stayed in memory use up the budget, leaving less for the files after them.
      memoryLeft -= static_cast<int64_t>(file.content.size());
      return {};
    }
    int rc = ::close(fd);
    // Cleared before the result is checked, so the destructor does not close the same descriptor
    // again after a failure.
    fd = -1;
    if (rc != 0) return base::Err(base::ErrnoError("multipart: close temporary file"));
    return {};
  }
  // Covers the early returns, where an error leaves the loop before close was called.
  ~FileSink() {
    if (fd >= 0) ::close(fd);
  }

 private:
  Result<void> writeFd(std::string_view s) {
    while (!s.empty()) {
      // write may take fewer bytes than offered, so the loop carries on with the remainder and
      // retries after a signal.
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Err(base::ErrnoError("multipart: write temporary file"));
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  FileHeader& file;
  int64_t& memoryLeft;
  const bool spill;
  int fd = -1;
};

Result<void> parseMultipart(BodyReader& body, const std::string& boundary, int64_t maxMemory,
                            bool spill, MultipartForm& form) {
  MultipartReader parts(body, boundary);
  int64_t memoryLeft = maxMemory;
  // Values have an allowance of their own: with maxMemory 16 it is 16 + 10,485,760 bytes, summed
  // over the non-file parts, including unnamed ones whose content is dropped.
  int64_t valueBytesLeft = maxMemory + kMaxFormBytes;
  char buf[32 << 10];
  while (auto part = TRY(parts.NextPart())) {
    std::shared_ptr<FileHeader> file;
    // Declared after file and so destroyed before it: on an error the descriptor is closed first,
    // then the header removes its temporary file.
    std::optional<FileSink> sink;
    std::string value;
    if (part->IsFile) {
      file = std::make_shared<FileHeader>();
      file->Filename = part->FileName;
      file->Header = std::move(part->Header);
      sink.emplace(*file, memoryLeft, spill);
    }
    while (size_t n = TRY(parts.Read(buf, sizeof buf))) {
      std::string_view chunk(buf, n);
      if (part->IsFile) {
        TRY(sink->write(chunk));
        continue;
      }
      valueBytesLeft -= static_cast<int64_t>(n);
      if (valueBytesLeft < 0) return base::Err("multipart: message too large");
      value.append(chunk);
    }
    if (part->IsFile) {
      TRY(sink->close());
      // A file part without a form name was read but is not stored; its header goes out of scope
      // here, taking any temporary file with it.
      if (!part->FormName.empty()) form.File[part->FormName].push_back(std::move(file));
    } else if (!part->FormName.empty()) {
      form.Value[part->FormName].push_back(std::move(value));
    }
  }
  return {};
}

}  // namespace

struct MultipartReader::State {
  // delimiter is built from dashBoundary, so the members must stay declared in this order. For the
  // boundary XyZ they are --XyZ and the same preceded by a line break.
  State(BodyReader& body, std::string boundary)
      : in(body), dashBoundary("--" + boundary), delimiter("\r\n" + dashBoundary) {}
  Buffered in;
  const std::string dashBoundary;
  const std::string delimiter;
  bool started = false;  // the preamble is behind
  bool inPart = false;   // a part's content is being read
  bool done = false;     // the closing boundary is behind
  size_t parts = 0;
};

MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : st(std::make_unique<State>(body, std::move(boundary))) {}
// Defaulted here rather than in the class, because destroying the unique_ptr needs the complete
// State.
MultipartReader::~MultipartReader() = default;
MultipartReader::MultipartReader(MultipartReader&&) noexcept = default;

// Moves past the current part and the boundary line, then parses the next part's headers and
// leaves the buffer at the first content byte for Read. After the closing boundary each call
// returns an empty optional, which is not an error.
Result<std::optional<MultipartReader::Part>> MultipartReader::NextPart() {
  Buffered& in = st->in;
  if (st->done) return std::nullopt;
  if (!st->started) {
    // Skip the preamble up to the first boundary line, which opens the body or a line.
    for (bool atStart = true;;) {
      std::string_view v = in.view();
      size_t at = v.find(st->dashBoundary);
      if (at != std::string_view::npos &&
          ((at == 0 && atStart) || v.substr(0, at).ends_with("\r\n"))) {
        in.consume(at + st->dashBoundary.size());
        break;
      }
      // Keep what could be the start of "\r\n--boundary".
      if (v.size() > st->delimiter.size()) {
        in.consume(v.size() - st->delimiter.size());
        atStart = false;
      }
      if (!TRY(in.fill())) return base::Err("multipart: NextPart: EOF");
    }
    st->started = true;
  }
  // A half-read part is drained through Read, since that is where the delimiter is found and
  // inPart cleared.
  char skip[16 << 10];
  while (st->inPart) TRY(Read(skip, sizeof skip));
  // After a boundary: "--" ends the body, else optional blanks and a line break.
  while (in.view().size() < 2) {
    if (!TRY(in.fill())) return base::Err("multipart: NextPart: EOF");
  }
  if (in.view().starts_with("--")) {
    st->done = true;
    return std::nullopt;
  }
  while (in.view().find("\r\n") == std::string_view::npos) {
    // Bounds the padding after a boundary, so a line that never ends is not buffered without
    // limit.
    if (in.view().size() > 256 || !TRY(in.fill())) return base::Err("multipart: NextPart: EOF");
  }
  in.consume(in.view().find("\r\n") + 2);
  // The old count is compared, so 1000 parts pass and the next one fails.
  if (st->parts++ >= kMaxParts) return base::Err("multipart: message too large");

  // Part headers.
  size_t end;
  // The headers end at a blank line; a part without headers starts with the line break itself. In
  // that second case end may be npos or lie inside the content, so the branch below tests for it
  // before using end.
  while ((end = in.view().find("\r\n\r\n")) == std::string_view::npos &&
         !in.view().starts_with("\r\n")) {
    if (in.view().size() > kMaxPartHeaderBytes) return base::Err("multipart: message too large");
    if (!TRY(in.fill())) return base::Err("multipart: NextPart: EOF");
  }
  Part part;
  if (in.view().starts_with("\r\n")) {
    in.consume(2);
  } else {
    std::string_view lines = in.view().substr(0, end);
    while (!lines.empty()) {
      size_t eol = lines.find("\r\n");
      std::string_view line = lines.substr(0, eol);
      lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
      size_t colon = line.find(':');
      // Folded header lines are not joined: a continuation line without a colon fails the whole
      // part.
      if (colon == std::string_view::npos) return base::Err("multipart: malformed MIME header");
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      part.Header.Add(line.substr(0, colon), value);
    }
    // Comes after the loop because consuming may erase the bytes that lines points to. The 4
    // covers the two line breaks.
    in.consume(end + 4);
  }
  auto [disposition, params] = parseMediaType(part.Header.Get("Content-Disposition"));
  // With another disposition the name stays empty, and parseMultipart then drops the part.
  if (disposition == "form-data") part.FormName = params["name"];
  // The mere presence of filename makes it a file, even when the name is empty. Only the last path
  // component is kept, so "../../etc/x.txt" becomes "x.txt".
  if (auto it = params.find("filename"); it != params.end()) {
    part.IsFile = true;
    part.FileName = std::filesystem::path(it->second).filename().string();
  }
  st->inPart = true;
  return part;
}

Result<size_t> MultipartReader::Read(char* buf, size_t n) {
  Buffered& in = st->in;
  // A zero n gives the same answer as the end of the part, so callers need a non-empty buffer to
  // tell where it ends.
  if (!st->inPart || n == 0) return 0;
  // The part's content runs to the next delimiter; a delimiter's length is kept back while
  // scanning so that one split across reads is still found.
  for (;;) {
    std::string_view v = in.view();
    size_t at = v.find(st->delimiter);
    // For "value" before the delimiter and n = 3, calls return "val", then "ue", then 0, when the
    // delimiter stands at the front and is consumed.
    if (at != std::string_view::npos) {
      if (at == 0) {
        in.consume(st->delimiter.size());
        st->inPart = false;
        return 0;
      }
      size_t got = std::min(at, n);
      v.copy(buf, got);
      in.consume(got);
      return got;
    }
    // With the boundary XyZ the delimiter has 7 bytes, so of 20 buffered bytes without a match at
    // most 13 are handed out.
    if (v.size() > st->delimiter.size()) {
      size_t got = std::min(v.size() - st->delimiter.size(), n);
      v.copy(buf, got);
      in.consume(got);
      return got;
    }
    if (!TRY(in.fill())) return base::Err("multipart: NextPart: EOF");
  }
}

Result<std::string> FileHeader::ReadAll() const {
  if (tmpPath.empty()) return content;
  std::ifstream in(tmpPath, std::ios::binary);
  if (!in) return base::Err(base::ErrnoError("open " + tmpPath));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary file lives as long as its header, so tmpPath must not be used once the last shared
// pointer is gone.
FileHeader::~FileHeader() {
  if (!tmpPath.empty()) ::unlink(tmpPath.c_str());
}

Result<void> Request::ParseForm() {
  // The body can be read only once, so later calls repeat the first outcome, error included.
  if (formParsed) {
    if (formErr) return base::Err(*formErr);
    return {};
  }
  formParsed = true;
  std::optional<base::Error> err;
  if (Method == "POST" || Method == "PUT" || Method == "PATCH") {
    std::string ct = Header.Get("Content-Type");
    auto [type, params] = parseMediaType(ct.empty() ? "application/octet-stream" : ct);
    if (type == "application/x-www-form-urlencoded") {
      std::string body;
      char buf[16384];
      for (;;) {
        auto n = Body->Read(buf, sizeof buf);
        if (!n) {
          err = n.error();
          break;
        }
        if (*n == 0) break;
        body.append(buf, *n);
        // Checked after appending, so the buffer may pass the limit by up to one read before the
        // body is refused.
        if (static_cast<int64_t>(body.size()) > kMaxFormBytes) {
          err = base::Error("http: POST too large");
          break;
        }
      }
      if (!err) {
        auto [values, parseErr] = ParseQuery(body);
        // Values decoded before a bad escape are kept even though the error is reported.
        PostForm = std::move(values);
        err = parseErr;
      }
    }
  }
  // Body values are added before those of the query, so Get prefers the body when both have a key.
  for (const auto& [k, vs] : PostForm.Map()) {
    for (const auto& v : vs) Form.Add(k, v);
  }
  auto [query, queryErr] = ParseQuery(URL.RawQuery);
  for (const auto& [k, vs] : query.Map()) {
    for (const auto& v : vs) Form.Add(k, v);
  }
  // An error from the body takes precedence over one from the query, whose values have been added
  // either way.
  if (!err) err = queryErr;
  if (err) {
    formErr = err;
    return base::Err(*err);
  }
  return {};
}

Result<std::string> Request::multipartBoundary() {
  auto [type, params] = parseMediaType(Header.Get("Content-Type"));
  if (Method != "POST" && Method != "PUT" && Method != "PATCH") {
    return base::Err("request Content-Type isn't multipart/form-data");
  }
  if (type != "multipart/form-data")
    return base::Err("request Content-Type isn't multipart/form-data");
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty()) {
    return base::Err("no multipart boundary param in Content-Type");
  }
  return it->second;
}

Result<httpd::MultipartReader> Request::MultipartReader() {
  if (MultipartForm || multipartRead) return base::Err("http: multipart body read already");
  std::string boundary = TRY(multipartBoundary());
  // Set only once a boundary was found, so a refused call leaves the body available. The reader
  // refers to Body, which must stay in place while parts are read.
  multipartRead = true;
  return httpd::MultipartReader(*Body, std::move(boundary));
}

Result<void> Request::ParseMultipartForm(int64_t maxMemory) {
  return parseMultipartForm(maxMemory, true);
}

Result<void> Request::parseMultipartForm(int64_t maxMemory, bool spill) {
  if (MultipartForm) return {};
  if (multipartRead) return base::Err("http: multipart body read already");
  // Runs before the boundary check so that Form holds the query and any URL-encoded values even
  // when the request is not multipart. A missing boundary is reported ahead of an error from this
  // step.
  auto parsed = ParseForm();
  auto boundary = multipartBoundary();
  if (!boundary) return base::Err(boundary.error());
  if (!parsed) return parsed;
  // Filled apart from the request, so a failure leaves MultipartForm unset and releases the files
  // already received.
  auto form = std::make_shared<httpd::MultipartForm>();
  TRY(parseMultipart(*Body, *boundary, maxMemory, spill, *form));
  // These follow the query values already in Form, so for a multipart body Get prefers the query,
  // the reverse of the URL-encoded case; PostForm has the body's values alone.
  for (const auto& [k, vs] : form->Value) {
    for (const auto& v : vs) {
      Form.Add(k, v);
      PostForm.Add(k, v);
    }
  }
  MultipartForm = std::move(form);
  return {};
}

std::string Request::FormValue(std::string_view key) {
  // The error is dropped because a request that is not multipart ends in one, with Form already
  // filled. Without spilling, files past the memory threshold fail the parse, so larger uploads
  // need ParseMultipartForm first.
  if (!MultipartForm) base::Ignore(parseMultipartForm(kDefaultMultipartMemory, false));
  return Form.Get(key);
}

std::string Request::PostFormValue(std::string_view key) {
  if (!MultipartForm) base::Ignore(parseMultipartForm(kDefaultMultipartMemory, false));
  return PostForm.Get(key);
}

Result<std::shared_ptr<FileHeader>> Request::FormFile(std::string_view key) {
  // Unlike FormValue, this passes the parse error on to the caller.
  if (!MultipartForm) TRY(parseMultipartForm(kDefaultMultipartMemory, false));
  if (MultipartForm) {
    auto it = MultipartForm->File.find(key);
    if (it != MultipartForm->File.end() && !it->second.empty()) return it->second.front();
  }
  return base::Err("http: no such file");
}

}  // namespace panel::httpd
