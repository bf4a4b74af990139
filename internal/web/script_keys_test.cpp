// Every text key the panel's own scripts name literally reaches the browser and has an English
// text: a key missing from window.I18N prints as itself ("fm.rename" on a button), and only keys
// with ".js." in their name are sent there. Every key a template names has an English text too:
// the template function t prints a missing key as itself.

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/i18n/i18n.h"
#include "internal/testkit/regex.h"

namespace panel::web {
namespace {

using testkit::Regex;

// The files of dir whose names end with suffix.
std::vector<std::string> filesEnding(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > suffix.size() && name.ends_with(suffix)) files.push_back(name);
    }
    ::closedir(d);
  }
  return files;
}

std::vector<std::string> ownScripts() { return filesEnding(PANEL_WEB_SOURCE_DIR "/static", ".js"); }

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ScriptKeys, EveryKeyAScriptNamesIsSentToTheBrowserWithAnEnglishText) {
  auto files = ownScripts();
  ASSERT_GT(files.size(), 5u);
  // T('key', ...), msg("key", ...): a key is a word with a dot and no blank; a literal that
  // another part is added to ('cron.js.wd' + day) is only the start of a key.
  Regex call(R"re(\b(?:T|msg)\(\s*(['"])([A-Za-z0-9_-]+\.[A-Za-z0-9_.-]+)\1(?!\s*\+))re");
  auto english = i18n::For("en");
  int seen = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::string body = readAll(std::string(PANEL_WEB_SOURCE_DIR "/static") + "/" + file);
    for (const testkit::Groups& m : call.SearchAll(body)) {
      const std::string& key = m[2];
      ++seen;
      EXPECT_NE(key.find(".js."), std::string::npos) << key << " is not sent to the browser";
      EXPECT_NE(english->T(key), key) << key << " has no English text";
    }
  }
  EXPECT_GT(seen, 100);
}

TEST(TemplateKeys, EveryKeyATemplateNamesHasAnEnglishText) {
  auto files = filesEnding(PANEL_WEB_SOURCE_DIR "/templates", ".html");
  ASSERT_GT(files.size(), 20u);
  // {{t "key" ...}}, (t "key"), {{tn "key" n}}: a key named by a literal.
  Regex call(R"re(\b(t|tn)\s+"([A-Za-z0-9_-]+\.[A-Za-z0-9_.-]+)")re");
  auto english = i18n::For("en");
  int seen = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::string body = readAll(std::string(PANEL_WEB_SOURCE_DIR "/templates") + "/" + file);
    for (const testkit::Groups& m : call.SearchAll(body)) {
      const std::string& key = m[2];
      ++seen;
      std::string text = m[1] == "tn" ? english->N(key, 2) : english->T(key);
      EXPECT_NE(text, key) << key << " has no English text";
    }
  }
  EXPECT_GT(seen, 1000);
}

}  // namespace
}  // namespace panel::web
