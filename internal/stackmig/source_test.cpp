/*
 * Checks the three text parsers behind the signed-source check on fixed samples, without running
 * apt. The samples share the same source description, so the output of one parser has the form the
 * next one takes as input.
 */
#include "internal/stackmig/source.h"

#include <gtest/gtest.h>

namespace panel::stackmig {
namespace {

TEST(StackmigSource, ReadsSourcesFromAptsListings) {
  // Each row pairs a source line with the keyring expected from it. An unchecked-trust option is
  // tried on both sides of signed-by, because the order must not matter.
  struct SignedCase {
    std::string_view line, want;
  } signedBy[] = {
      {"deb [signed-by=/etc/apt/keyrings/brelvane.gpg] https://r.example/debian panel main",
       "/etc/apt/keyrings/brelvane.gpg"},
      {"deb [arch=amd64 signed-by=/k.gpg] https://r.example/debian panel main", "/k.gpg"},
      {"deb [signed-by=/k.gpg trusted=yes] https://r.example/debian panel main", ""},
      {"deb [trusted=yes signed-by=/k.gpg] https://r.example/debian panel main", ""},
      {"deb [signed-by=/k.gpg allow-insecure=yes] https://r.example/debian panel main", ""},
      {"deb https://r.example/debian panel main", ""},
      {"deb [arch=amd64] https://r.example/debian panel main", ""},
  };
  for (const auto& c : signedBy) EXPECT_EQ(signedByOf(c.line), c.want) << c.line;

  // Version 1.0 is both installed and offered by a source, so its rows mix a real source with the
  // dpkg status. An empty version picks the candidate 2.0, which has two sources.
  constexpr std::string_view kPolicy =
      "brelvane-panel:\n"
      "  Installed: 1.0\n"
      "  Candidate: 2.0\n"
      "  Version table:\n"
      "     2.0 500\n"
      "        500 https://r.example/debian panel/main amd64 Packages\n"
      "        100 copy:/mirror panel/main amd64 Packages\n"
      " *** 1.0 100\n"
      "        500 https://r.example/debian panel/main amd64 Packages\n"
      "        100 /var/lib/dpkg/status\n";
  struct VersionCase {
    std::string_view policy, version;
    std::vector<std::string> want;
  } versions[] = {
      {kPolicy,
       "",
       {"https://r.example/debian panel/main amd64 Packages",
        "copy:/mirror panel/main amd64 Packages"}},
      {kPolicy, "1.0", {"https://r.example/debian panel/main amd64 Packages"}},
      {kPolicy, "3.0", {}},
      {"x:\n  Installed: (none)\n  Candidate: (none)\n  Version table:\n", "", {}},
  };
  // The message shows the requested version, which tells most of the rows apart when one fails.
  for (const auto& c : versions) {
    EXPECT_EQ(versionSources(c.policy, c.version), c.want) << c.version;
  }

  // Both blocks have the same MetaKey and differ in host, so a lookup that ignored the description
  // would return the first file, other.list.
  constexpr std::string_view kTargets =
      "MetaKey: main/binary-amd64/Packages\n"
      "Description: https://other.example/debian panel/main amd64 Packages\n"
      "Sourcesentry: /etc/apt/sources.list.d/other.list:1\n"
      "\n"
      "MetaKey: main/binary-amd64/Packages\n"
      "Description: https://r.example/debian panel/main amd64 Packages\n"
      "Sourcesentry: /etc/apt/sources.list.d/brelvane.list:2\n";
  EXPECT_EQ(sourcesEntryOf(kTargets, "https://r.example/debian panel/main amd64 Packages"),
            "/etc/apt/sources.list.d/brelvane.list:2");
  // No block describes this index, so the result is empty.
  EXPECT_EQ(sourcesEntryOf(kTargets, "copy:/mirror panel/main amd64 Packages"), "");
}

}  // namespace
}  // namespace panel::stackmig
