#include "internal/backup/blockgzip.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/backup/archive_testing.h"
#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::backup {
namespace {

using testing::readOr;
using testing::run;

// Text that compresses as logs and sources do: repeated words in changing order.
std::string textOf(size_t n) {
  std::string out;
  uint64_t x = 88172645463325252ULL;
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "include ", "return "};
  while (out.size() < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out += words[x % 6];
  }
  out.resize(n);
  return out;
}

// Every output is one gzip member that gzip tests and decompresses to the input, whatever the
// block boundaries and level changes, with one worker or several; the blocks keep the ratio
// of one stream.
TEST(BlockGzip, OneGzipStreamOfTheInputWithTheRatioOfOne) {
  struct Piece {
    std::string data;
    int level = Z_DEFAULT_COMPRESSION;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  } cases[] = {
      {"empty", {}},
      {"one byte", {{"x"}}},
      {"exactly one block", {{textOf(128 * 1024)}}},
      {"many blocks of text and random bytes",
       {{textOf(3 << 20)}, {base::RandomBytes(1 << 20)}, {textOf(777777)}}},
      {"stored and compressed in turn",
       {{textOf(300000)}, {base::RandomBytes(400000), Z_NO_COMPRESSION}, {textOf(5000)}}},
  };
  base::TempDir dir("backup-blockgzip");
  for (const Case& c : cases) {
    std::string input;
    for (const Piece& p : c.pieces) input += p.data;
    size_t serialSize = 0;
    for (int workers : {1, 4}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      base::StringWriter out;
      {
        BlockGzipWriter gz(&out, workers);
        for (const Piece& p : c.pieces) {
          ASSERT_TRUE(gz.SetLevel(p.level));
          // Written in odd slices, so block edges fall anywhere in a write.
          for (size_t at = 0; at < p.data.size(); at += 70001)
            ASSERT_TRUE(gz.Write(std::string_view(p.data).substr(at, 70001)));
        }
        ASSERT_TRUE(gz.Finish());
      }
      std::string file = dir / "out.gz";
      ASSERT_TRUE(base::WriteFileAtomic(file, out.str(), 0600));
      run({"gzip", "-t", file});
      EXPECT_TRUE(run({"gzip", "-dc", file}) == input) << "content differs";
      // One member: the trailer's size is the whole input's.
      std::string listed = run({"gzip", "-lq", file});
      EXPECT_NE(listed.find(" " + std::to_string(input.size()) + " "), std::string::npos) << listed;
      if (workers == 1) serialSize = out.str().size();
      if (workers > 1 && input.size() > 100000) {
        EXPECT_LE(out.str().size(), serialSize * 102 / 100);
      }
    }
  }
}

}  // namespace
}  // namespace panel::backup
