#include "internal/migration/filetar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/httpd/test_server.h"

namespace panel::migration {
namespace {

namespace fs = std::filesystem;

// What a reader saw: each member's bytes by path, and whether its writer took them all.
struct seen {
  std::map<std::string, base::StringWriter> bodies;
  std::map<std::string, bool> whole;
  std::vector<std::string> order;
  TarReader reader{
      {.member = [this](const std::string& path, int64_t) -> base::Result<base::Writer*> {
         order.push_back(path);
         return &bodies[path];
       },
       .done = [this](const std::string& path, bool w) -> base::Result<void> {
         whole[path] = w;
         return {};
       }}};
};

std::string member(const std::string& path, const std::string& content) {
  return tarMemberHead(path, static_cast<int64_t>(content.size()), 0644, 1700000000) + content +
         tarPad(static_cast<int64_t>(content.size()));
}

// The stream of a home's files reads back member by member however it is cut up, and tar reads
// it too: long names, empty files and files past one block; what is not a syncable file is left
// out.
TEST(FileTar, AHomesFilesGoAsOneStreamThatReadsBackWhole) {
  base::TempDir dir("migration-filetar");
  fs::path home = fs::path(dir.path()) / "home";
  std::string longName = "www/" + std::string(150, 'n') + "/" + std::string(120, 'm') + ".txt";
  std::map<std::string, std::string> files = {
      {"a.txt", "alpha"}, {"empty", ""}, {longName, std::string(1300, 'L')}};
  for (const auto& [rel, text] : files) {
    fs::create_directories((home / rel).parent_path());
    std::ofstream(home / rel, std::ios::binary) << text;
  }
  fs::create_symlink("/etc/passwd", home / "link");
  base::StringWriter stream;
  ASSERT_TRUE(sendFilesTar(
      home, {"a.txt", "link", "missing", "../../etc/passwd", "empty", longName}, stream));
  std::string tarFile = dir.path() + "/out.tar";
  std::ofstream(tarFile, std::ios::binary) << stream.str();
  auto listed = httpd::httptest::RunCommand("tar -tf " + tarFile);
  ASSERT_EQ(listed.status, 0) << listed.out;
  EXPECT_EQ(listed.out, "a.txt\nempty\n" + longName + "\n");

  for (size_t piece : {size_t{1}, size_t{7}, size_t{512}, stream.str().size()}) {
    SCOPED_TRACE(piece);
    seen s;
    std::string_view rest = stream.str();
    while (!rest.empty()) {
      ASSERT_TRUE(s.reader.Write(rest.substr(0, piece)));
      rest.remove_prefix(std::min(piece, rest.size()));
    }
    ASSERT_TRUE(s.reader.finish());
    EXPECT_EQ(s.order, (std::vector<std::string>{"a.txt", "empty", longName}));
    for (const auto& [rel, text] : files) {
      EXPECT_EQ(s.bodies[rel].str(), text) << rel;
      EXPECT_TRUE(s.whole[rel]) << rel;
    }
  }
}

// The header block at of stream with its checksum made right again.
void resum(std::string& stream, size_t at) {
  unsigned sum = 0;
  for (size_t i = at; i < at + 512; i++)
    sum += (i >= at + 148 && i < at + 156) ? unsigned{' '} : static_cast<unsigned char>(stream[i]);
  std::snprintf(&stream[at + 148], 8, "%06o", sum);
}

// A stream from outside that is not what the source writes fails instead of being guessed at.
TEST(FileTar, AForgedStreamFails) {
  std::string ok = member("a", "alpha");
  std::string badSum = ok;
  badSum[0] ^= 1;  // the PAX header's name: its checksum no longer holds
  std::string link = ok;
  link[1024 + 156] = '2';  // the file's header says symbolic link
  resum(link, 1024);
  std::string bigPAX = ok;
  std::snprintf(&bigPAX[124], 12, "%011o", 65 << 10);
  resum(bigPAX, 0);
  std::string noName = ok.substr(1024);  // the file's header without its PAX header
  struct Case {
    const char* name;
    std::string stream;
    std::string err;
  } cases[] = {
      {"cut inside a member", ok.substr(0, ok.size() - 100), "file batch: the stream ended early"},
      {"no end marker", ok, "file batch: the stream ended early"},
      {"a damaged checksum", badSum + tarEnd(), "file batch: a damaged header"},
      {"a link member", link + tarEnd(), "file batch: a member that is not a file"},
      {"a PAX header over 64 KiB", bigPAX + tarEnd(), "file batch: a PAX header over 64 KiB"},
      {"a member without a PAX name", noName + tarEnd(), "file batch: a member without its name"},
      {"data after the end", ok + tarEnd() + "x", "file batch: data after the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen s;
    auto wrote = s.reader.Write(c.stream);
    auto end = wrote ? s.reader.finish() : wrote;
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), c.err);
  }
}

}  // namespace
}  // namespace panel::migration
