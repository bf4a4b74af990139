#include "internal/job/job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/job/logview.h"
#include "internal/testkit/regex.h"

namespace panel::job {
namespace {

using testkit::Regex;

using Lines = std::vector<std::string>;

TEST(JobLog, SplitsWritesIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    Lines lines;      // complete lines, as Snapshot gives them
    std::string log;  // the whole log, unterminated part included
  } cases[] = {
      {"pieces join into one line", {"ab", "c\nde", "f\n"}, {"abc", "def"}, "abc\ndef\n"},
      {"carriage return stays in its line", {"a\r\nb"}, {"a\r"}, "a\r\nb\n"},
      {"empty lines are kept", {"\n\nx\n"}, {"", "", "x"}, "\n\nx\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j("j1", "T", "", "");
    for (const auto& w : c.writes) ASSERT_TRUE(j.Write(w).has_value());
    EXPECT_EQ(j.Snapshot(0).Lines, c.lines);
    EXPECT_EQ(j.Log(), c.log);
  }
}

TEST(JobLog, StampsLinesThatBeginWithTheProgressMarker) {
  Job j("j1", "T", "", "");
  ASSERT_TRUE(j.Write("==> apt-get update\nrun ==> later\n==>x\n").has_value());
  j.Printf("==> {} {}", "nginx", "-t");
  Lines lines = j.Snapshot(0).Lines;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(Regex(R"(==> \d\d:\d\d:\d\d  apt-get update)").Matches(lines[0])) << lines[0];
  EXPECT_EQ(lines[1], "run ==> later");
  EXPECT_EQ(lines[2], "==>x");
  EXPECT_TRUE(Regex(R"(==> \d\d:\d\d:\d\d  nginx -t)").Matches(lines[3])) << lines[3];
}

TEST(JobLog, PrintfAndStepAppendOneLineEach) {
  Job j("j1", "T", "", "");
  j.Printf("one\n{}", "two");
  j.Step("Writing {}", "vhost");
  Lines lines = j.Snapshot(0).Lines;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "one\ntwo");
  EXPECT_TRUE(Regex(R"(▸ \d\d:\d\d:\d\d  Writing vhost)").Matches(lines[1])) << lines[1];
}

TEST(JobLog, SnapshotGivesLinesFromAPositionAndWakesOnChange) {
  Job j("j1", "T", "", "");
  ASSERT_TRUE(j.Write("a\nb\nc\n").has_value());
  Job::LogSlice s = j.Snapshot(1);
  EXPECT_EQ(s.Lines, (Lines{"b", "c"}));
  EXPECT_EQ(s.Total, 3u);
  EXPECT_EQ(s.State, kRunning);
  EXPECT_TRUE(j.Snapshot(99).Lines.empty());
  EXPECT_FALSE(s.Wake->Closed());

  // A reader following the log from another task sees every line once, in order.
  Lines seen;
  std::thread reader([&] {
    size_t offset = 0;
    while (seen.size() < 103) {
      Job::LogSlice next = j.Snapshot(offset);
      seen.insert(seen.end(), next.Lines.begin(), next.Lines.end());
      offset = next.Total;
      if (seen.size() < 103) next.Wake->Wait();
    }
  });
  for (int i = 0; i < 100; i++) ASSERT_TRUE(j.Write(fmt::format("line {}\n", i)).has_value());
  reader.join();
  EXPECT_TRUE(s.Wake->Closed());
  EXPECT_EQ(seen, j.Snapshot(0).Lines);
}

// A reader without a thread of its own: the signal runs its callback at the next change, once;
// a closed signal takes none.
TEST(JobLog, WakeRunsACallbackAtTheNextChange) {
  Job j("j1", "T", "", "");
  Job::LogSlice s = j.Snapshot(0);
  int calls = 0;
  ASSERT_TRUE(s.Wake->OnClose([&] { ++calls; }));
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(j.Write("a\n").has_value());
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(j.Write("b\n").has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(s.Wake->OnClose([&] { ++calls; }));
  EXPECT_EQ(calls, 1);
}

TEST(JobLog, CapKeepsHeadAndTailAndSaysWhatWasDropped) {
  struct Case {
    const char* name;
    std::string piece;  // written over and over
    size_t writes;
  } cases[] = {
      {"many lines", std::string(1000, 'x') + "\n", 40'000},
      {"one endless line", std::string(1 << 20, 'y'), 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j("j1", "T", "", "");
    ASSERT_TRUE(j.Write("first line\n").has_value());
    Job::LogSlice early = j.Snapshot(0);
    for (size_t i = 0; i < c.writes; i++) ASSERT_TRUE(j.Write(c.piece).has_value());
    ASSERT_TRUE(j.Write("last line\n").has_value());

    std::string log = j.Log();
    EXPECT_LE(log.size(), Job::kMaxLogBytes);
    EXPECT_TRUE(log.starts_with("first line\n"));
    EXPECT_TRUE(log.ends_with("\nlast line\n"));
    testkit::Groups m =
        Regex(R"(\n… log too long: (\d+) lines \((\d+) bytes\) dropped here\n)").Search(log);
    ASSERT_FALSE(m.empty());
    EXPECT_GT(std::stoull(m[2]), c.piece.size() * c.writes - Job::kMaxLogBytes);
    // The gap is no problem of the job: a failure's summary names the job's own error.
    EXPECT_EQ(firstError(log + "ERROR: disk full\n"), "disk full");

    // A reader that had the early lines gets the rest of the head, the gap line and the tail.
    Job::LogSlice rest = j.Snapshot(early.Total);
    ASSERT_FALSE(rest.Lines.empty());
    EXPECT_EQ(std::count_if(rest.Lines.begin(), rest.Lines.end(),
                            [](const auto& l) { return l.starts_with("… log too long: "); }),
              1);
    EXPECT_EQ(rest.Lines.back(), "last line");
    EXPECT_EQ(j.LineCount(), early.Lines.size() + rest.Lines.size());

    // A stream that names each line by its resumption point and reconnects after any line gets
    // exactly the lines after it, across the gap too.
    ASSERT_EQ(rest.Next.size(), rest.Lines.size());
    EXPECT_EQ(rest.Next.back(), rest.Total);
    auto gap = std::find_if(rest.Lines.begin(), rest.Lines.end(),
                            [](const auto& l) { return l.starts_with("… "); });
    size_t gapAt = static_cast<size_t>(gap - rest.Lines.begin());
    for (size_t k :
         {size_t{0}, gapAt - 1, gapAt, gapAt + 1, rest.Lines.size() / 2, rest.Lines.size() - 2}) {
      SCOPED_TRACE(k);
      Job::LogSlice resumed = j.Snapshot(rest.Next[k]);
      EXPECT_EQ(resumed.Lines.size(), rest.Lines.size() - k - 1);
      EXPECT_EQ(resumed.Lines,
                Lines(rest.Lines.begin() + static_cast<long>(k) + 1, rest.Lines.end()));
    }

    // A reader that is caught up gets exactly the next line.
    ASSERT_TRUE(j.Write("after\n").has_value());
    EXPECT_EQ(j.Snapshot(rest.Total).Lines, Lines{"after"});
  }
}

}  // namespace
}  // namespace panel::job
