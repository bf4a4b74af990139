#pragma once
// Benchmark support of the archive writers and readers: a home of generated files, half text
// that compresses about as prose does and half bytes deflate cannot shrink, the same on every
// run so that the panel and its anchors (GNU tar, pigz) work on the same data.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace panel::backup::testing {

// A fast, fixed sequence of bytes that deflate cannot shrink.
struct XorShift {
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  void fill(std::string& buf) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      std::memcpy(buf.data() + i, &s, 8);
    }
  }
};

// Text of words drawn from a small vocabulary, compressing about as prose does.
inline std::string textPool(size_t n) {
  static const char* words[] = {"the",    "account", "backup",  "server", "archive", "mail",
                                "domain", "site",    "restore", "data",   "home",    "panel",
                                "of",     "and",     "to",      "a",      "with",    "file"};
  std::string out;
  uint64_t s = 12345;
  while (out.size() < n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    out += words[(s >> 33) % (sizeof words / sizeof *words)];
    out += (s >> 20) % 11 == 0 ? ".\n" : " ";
  }
  out.resize(n);
  return out;
}

// Writes files files of bytes/files bytes each below home/www (100 folders), every other one
// text, the rest random.
inline void WriteBenchHome(const std::string& home, int files, int64_t bytes) {
  std::string text = textPool(1 << 20);
  XorShift rnd;
  std::string noise(1 << 20, '\0');
  int64_t each = bytes / files;
  for (int i = 0; i < files; ++i) {
    std::string dir = home + "/www/d" + std::to_string(i % 100);
    std::filesystem::create_directories(dir);
    std::ofstream out(dir + "/f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"));
    if (i % 2) {
      rnd.fill(noise);
      out.write(noise.data(), each);
    } else {
      size_t at = (static_cast<size_t>(i) * 7919) % (text.size() - each);
      out.write(text.data() + at, each);
    }
  }
}

}  // namespace panel::backup::testing
