/*
 * Runs DetectContentType over a table of short bodies and compares each result with the full
 * expected MIME string, charset included. The rows cover markup, byte signatures and the fallback
 * to text or binary.
 */
#include "internal/httpd/sniff.h"

#include <gtest/gtest.h>

namespace panel::httpd {
namespace {

TEST(DetectContentType, FollowsGoRules) {
  struct Case {
    const char* name;
    // A std::string, so the binary row can carry a zero byte through its explicit length.
    std::string data;
    const char* type;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"html after blanks", " \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html tag any case", "<HtMl><body>", "text/html; charset=utf-8"},
      {"tag needs an end", "<htmlx", "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {"gif", "GIF89a...", "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"woff2", "wOF2....", "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00", "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"utf-8 bom", "\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"plain text", "just words", "text/plain; charset=utf-8"},
      {"binary", std::string("ab\x00\x01", 4), "application/octet-stream"},
  };
  // A mismatch does not stop the loop, and the printed name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.name;
}

}  // namespace
}  // namespace panel::httpd
