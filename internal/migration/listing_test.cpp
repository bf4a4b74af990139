/*
 * Holds the listing reply to its contract in both directions: the text listingJSON writes must
 * equal the record codec's, and the entries readListing and readHomeListing return must match
 * those the codec decodes or those spelled out in a case. Each test runs a table of named cases in
 * one loop and puts the name in the trace, so a failure tells which row broke. Entries are
 * compared by one shared helper, and refused texts are tabled beside the accepted ones.
 */
#include "internal/migration/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/codec/codec.h"

namespace panel::migration {
namespace {

// Compares member by member, so a failure names the member and, through the trace, the index of
// the entry. A member added to syncFile needs its own line here, or a difference in it goes
// unnoticed.
void expectSameEntries(const std::vector<syncFile>& got, const std::vector<syncFile>& want) {
  // Stops the helper when the sizes differ, since the loop would otherwise read past the end of
  // the shorter list. It leaves only the helper; the calling test goes on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Path, want[i].Path);
    EXPECT_EQ(got[i].Size, want[i].Size);
    EXPECT_EQ(got[i].MTime, want[i].MTime);
    EXPECT_EQ(got[i].Mode, want[i].Mode);
    EXPECT_EQ(got[i].MD5, want[i].MD5);
    EXPECT_EQ(got[i].Link, want[i].Link);
  }
}

// Each list goes through both writers, then the one text goes through both readers, so the
// hand-written pair cannot drift from the codec in escaping, member order or left-out members
// without a case failing.
TEST(ListingReply, IsTheRecordCodecsTextAndReadsBackAsTheCodecReadsIt) {
  struct Case {
    const char* name;
    std::vector<syncFile> files;
  } cases[] = {
      {"empty", {}},
      {"file and link",
       {{.Path = "www/index.php",
         .Size = 12,
         .MTime = 1700000000,
         .Mode = 0644,
         .MD5 = "0123456789abcdef0123456789abcdef"},
        {.Path = "www/current", .MTime = 1700000001, .Link = "../releases/3"}}},
      {"zero mode and no digest", {{.Path = "secret", .Size = 5}}},
      {"text that must be escaped",
       {{.Path = "a<b>&\"q\"\\\n\t\x01 \xe2\x80\xa8 \xc3\xa9 \xf0\x9f\x98\x80 \xff",
         .Size = -1,
         .MTime = -5,
         .Link = "</script>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = listingJSON(c.files);
    // Compares whole texts, not parsed values: a change of blanks or of member order fails here
    // even if it would read back the same.
    EXPECT_EQ(text, codec::EncodeJSON(syncFileList{.Files = c.files}));
    syncFileList viaCodec;
    ASSERT_TRUE(codec::DecodeJSON(text, viaCodec));
    auto read = readListing(text);
    ASSERT_TRUE(read) << read.error().message();
    // The expected entries are the codec's decoded ones rather than c.files, so the case holds
    // even where a byte such as \xff does not survive encoding unchanged.
    expectSameEntries(*read, viaCodec.Files);
  }
}

TEST(ListingReply, ReadsAnyJSONOfItsShapeAndRefusesTheRest) {
  // The entry that the first two cases spell out as JSON. Mode is octal here and decimal there:
  // 0600 is 6 * 64 = 384.
  const std::vector<syncFile> one = {{.Path = "a/b",
                                      .Size = 3,
                                      .MTime = 9,
                                      .Mode = 0600,
                                      .MD5 = "d41d8cd98f00b204e9800998ecf8427e"}};
  // want counts only where ok is true. {{}} is a list of one entry with zero members, as the case
  // of nulls expects, while {} is a list of no entries.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<syncFile> want;
  } cases[] = {
      {"blanks everywhere",
       " {\n \"files\" : [ { \"path\" : \"a/b\" , \"size\" : 3 , \"mtime\" : 9 , \"mode\" : 384 ,"
       " \"md5\" : \"d41d8cd98f00b204e9800998ecf8427e\" } ] }\n",
       true, one},
      {"members it does not know, of every kind",
       R"({"v":2,"files":[{"x":{"y":[1,-2.5e3,true,false,null,"s\"]"]},"path":"a/b","size":3,)"
       R"("mtime":9,"mode":384,"md5":"d41d8cd98f00b204e9800998ecf8427e","z":[]}],"more":{}})",
       true, one},
      {"escapes and a pair of surrogates",
       R"({"files":[{"path":"\u00e9\/\ud83d\ude00\n"}]})",
       true,
       {{.Path = "\xc3\xa9/\xf0\x9f\x98\x80\n"}}},
      {"nulls keep zero values",
       R"({"files":[{"path":null,"size":null,"mtime":null,"mode":null,"md5":null,"link":null}]})",
       true,
       {{}}},
      {"no files", R"({"files":null})", true, {}},
      {"no files member", R"({})", true, {}},
      {"the last of two files members",
       R"({"files":[{"path":"x"}],"files":[{"path":"y"}]})",
       true,
       {{.Path = "y"}}},
      {"largest integers",
       R"({"files":[{"size":9223372036854775807,"mtime":-9223372036854775808}]})",
       true,
       {{.Size = INT64_MAX, .MTime = INT64_MIN}}},
      {"empty text", "", false, {}},
      {"a list on top", "[]", false, {}},
      {"cut short", R"({"files":[{"path":"a")", false, {}},
      {"cut inside a string", R"({"files":[{"path":"a)", false, {}},
      {"text after the object", R"({"files":[]} x)", false, {}},
      {"two objects", R"({}{})", false, {}},
      {"files not a list", R"({"files":{}})", false, {}},
      {"an entry not an object", R"({"files":["a"]})", false, {}},
      {"a size in quotes", R"({"files":[{"size":"3"}]})", false, {}},
      {"a fractional size", R"({"files":[{"size":1.5}]})", false, {}},
      {"a size out of range", R"({"files":[{"size":9223372036854775808}]})", false, {}},
      {"a path that is a number", R"({"files":[{"path":5}]})", false, {}},
      {"a raw line feed in a string", "{\"files\":[{\"path\":\"a\nb\"}]}", false, {}},
      {"a lone surrogate", R"({"files":[{"path":"\ud83d"}]})", false, {}},
      {"an unknown escape", R"({"files":[{"path":"\q"}]})", false, {}},
      {"a trailing comma", R"({"files":[{"path":"a"},]})", false, {}},
      {"a bare word", R"({"files":[{"x":nul}]})", false, {}},
      {"a leading zero", R"({"files":[{"x":01}]})", false, {}},
      {"nesting without end",
       "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       false,
       {}},
  };
  // Several refused cases sit right beside an accepted one: 9223372036854775808 is one above the
  // largest size that reads. The 100,000 brackets are balanced, so depth alone is what makes that
  // text fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readListing(c.text);
    // Must end the test on a mismatch, because the lines below take error() or the value according
    // to c.ok and not according to got.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (!c.ok) {
      // Fixes only the prefix, which leaves the wording and the offset of a message free to
      // change.
      EXPECT_TRUE(got.error().message().starts_with("json: ")) << got.error().message();
      continue;
    }
    expectSameEntries(*got, c.want);
  }
}

// The source's clock and whether it left the digests out travel beside the entries; a reply
// without them (a source of an earlier version) reads as a full listing without a clock.
TEST(ListingReply, CarriesTheSourcesClockAndWhetherItIsQuick) {
  // Every accepted case must yield exactly this entry, whether listingJSON wrote the text or it is
  // spelled out with the other members before or after the files.
  const std::vector<syncFile> one = {{.Path = "a", .Size = 1, .MTime = 9}};
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    int64_t listedAt;
    bool quick;
  } cases[] = {
      {"written quick", listingJSON(one, 1700000100, true), true, 1700000100, true},
      {"written with a clock", listingJSON(one, 1700000100), true, 1700000100, false},
      {"written as before", listingJSON(one), true, 0, false},
      {"quick false after the files",
       R"({"files":[{"path":"a","size":1,"mtime":9}],"quick":false})", true, 0, false},
      {"nulls", R"({"listed_at":null,"quick":null,"files":[{"path":"a","size":1,"mtime":9}]})",
       true, 0, false},
      {"quick in quotes", R"({"quick":"true","files":[]})", false, 0, false},
      {"quick misspelt", R"({"quick":tru,"files":[]})", false, 0, false},
      {"a fractional clock", R"({"listed_at":1.5,"files":[]})", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readHomeListing(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    // A refused reply has no value to look at, so the clock and the flag in those rows are mere
    // fillers.
    if (!c.ok) continue;
    EXPECT_EQ(got->listedAt, c.listedAt);
    EXPECT_EQ(got->quick, c.quick);
    expectSameEntries(got->files, one);
  }
  // With both defaults the text opens with the files, so neither of the two extra members is
  // written ahead of them.
  EXPECT_TRUE(listingJSON(one).starts_with("{\"files\":"));
}

}  // namespace
}  // namespace panel::migration
