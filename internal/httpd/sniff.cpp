/*
 * Guesses a MIME type by trying signatures in a fixed order and returning at the first hit. The
 * helpers are stateless predicates over views of the caller's bytes, so nothing is copied until
 * the result string is built. HTML and XML are tried after leading blanks, the other signatures at
 * offset 0. What matches none of them is split into text or binary by a scan for control bytes.
 */
#include "internal/httpd/sniff.h"

#include <cctype>
#include <cstdint>

namespace panel::httpd {

namespace {

// Vertical tab (0x0b) is left out, unlike in std::isspace; isBinary counts it as binary.
bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

std::string_view skipWhitespace(std::string_view d) {
  while (!d.empty() && isWhitespace(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
  return d;
}

// An HTML tag opener: matched without regard to case, followed by a blank or '>'.
bool htmlSig(std::string_view d, std::string_view sig) {
  d = skipWhitespace(d);
  // Strictly longer than sig, so that reading the byte after the tag at d[sig.size()] stays in
  // range.
  if (d.size() <= sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    // Only letters are folded, and only to upper case, so signatures must be written in capitals.
    if (std::isalpha(static_cast<unsigned char>(sig[i])))
      c = static_cast<unsigned char>(std::toupper(c));
    if (c != static_cast<unsigned char>(sig[i])) return false;
  }
  unsigned char next = static_cast<unsigned char>(d[sig.size()]);
  return next == ' ' || next == '>';
}

// A byte pattern where '.' in mask positions marks "any byte".
bool maskedSig(std::string_view d, std::string_view pat, std::string_view mask) {
  // The whole pattern must be present, even the positions whose mask is zero.
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    // The mask is applied to the data alone, so a position masked with 0x00 needs 0x00 in pat to
    // match.
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

// substr clamps to the end of d, so data shorter than p compares unequal.
bool prefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// "RIFF....<kind>" containers and the like: tag, four bytes of size, kind.
bool riff(std::string_view d, std::string_view head, std::string_view kind) {
  // The size test comes first because substr(8) throws when d has fewer than 8 bytes.
  return d.size() >= 8 + kind.size() && prefix(d, head) && d.substr(8, kind.size()) == kind;
}

bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                     static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // The box must end inside the sniffed window, which also keeps the substr calls below in range.
  // A size of 0 passes but leaves the loop nothing to visit.
  if (d.size() < boxSize || boxSize % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each and three are compared, so "mp41" and "mp42" both match. With
  // boxSize 20 the offsets tried are 8 and 16.
  for (uint32_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version number
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1b) count as text, as do bytes from
// 0x80 up, so UTF-8 passes.
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  // "<B" does not claim "<BODY>", since the byte after it is neither a blank nor '>'.
  for (std::string_view sig : kHTML) {
    if (htmlSig(d, sig)) return "text/html; charset=utf-8";
  }
  if (prefix(skipWhitespace(d), "<?xml")) return "text/xml; charset=utf-8";
  if (prefix(d, "%PDF-")) return "application/pdf";
  if (prefix(d, "%!PS-Adobe-")) return "application/postscript";
  // The explicit length keeps the zero bytes. A bare two-byte mark is too short for this and ends
  // as plain UTF-8 text.
  if (maskedSig(d, std::string_view("\xFE\xFF\x00\x00", 4),
                std::string_view("\xFF\xFF\x00\x00", 4)))
    return "text/plain; charset=utf-16be";
  if (maskedSig(d, std::string_view("\xFF\xFE\x00\x00", 4),
                std::string_view("\xFF\xFF\x00\x00", 4)))
    return "text/plain; charset=utf-16le";
  if (prefix(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  struct Sig {
    std::string_view bytes;
    const char* type;
  };
  static constexpr Sig kExact[] = {
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"ID3", "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  if (riff(d, "RIFF", "WEBPVP")) return "image/webp";
  if (riff(d, "FORM", "AIFF")) return "audio/aiff";
  if (riff(d, "RIFF", "AVI ")) return "video/avi";
  if (riff(d, "RIFF", "WAVE")) return "audio/wave";
  // Must precede kExact: a 256-byte ftyp box starts with 00 00 01 00, which is also an icon
  // signature.
  if (mp4(d)) return "video/mp4";
  for (const Sig& s : kExact) {
    if (prefix(d, s.bytes)) return s.type;
  }
  for (unsigned char c : d) {
    if (isBinary(c)) return "application/octet-stream";
  }
  // Empty data ends here too, as the scan finds no binary byte.
  return "text/plain; charset=utf-8";
}

}  // namespace panel::httpd
