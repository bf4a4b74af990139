#include "internal/logretention/logretention.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/reconcile/reconcile.h"
#include "internal/system/system.h"

namespace panel::logretention {
namespace {

// A whole number as the form sends it; missing or malformed reads as 0.
int64_t formNumber(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return 0;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return 0;
  int64_t n = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return 0;
    if (n > 1000000000) return t[0] == '-' ? -n : n;  // far beyond any limit below
    n = n * 10 + (t[i] - '0');
  }
  return t[0] == '-' ? -n : n;
}

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether rest begins with word as a whole word.
bool startsWord(std::string_view rest, std::string_view word) {
  return rest.starts_with(word) && (rest.size() == word.size() || !wordChar(rest[word.size()]));
}

std::string retuneLine(std::string_view line, const config::LogRetentionConfig& c) {
  size_t ws = 0;
  while (ws < line.size() && (line[ws] == ' ' || line[ws] == '\t')) ++ws;
  std::string_view indent = line.substr(0, ws), rest = line.substr(ws);
  auto with = [&](std::string_view word, size_t consumed) {
    return std::string(indent) + std::string(word) + std::string(rest.substr(consumed));
  };
  if (c.KeepN > 0 && rest.starts_with("rotate")) {
    size_t i = 6, blank = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i, ++blank;
    size_t digits = i;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    if (blank > 0 && i > digits) return with("rotate " + std::to_string(c.KeepN), i);
  }
  if (!c.Frequency.empty()) {
    for (std::string_view f : {"daily", "weekly", "monthly"}) {
      if (startsWord(rest, f)) return with(c.Frequency, f.size());
    }
  }
  if (c.Compress == "on" || c.Compress == "off") {
    std::string_view to = c.Compress == "on" ? "compress" : "nocompress";
    if (startsWord(rest, "nocompress")) return with(to, 10);
    if (startsWord(rest, "compress")) return with(to, 8);
  }
  return std::string(line);
}

// The last line of the output that holds anything, trimmed, at most 200 bytes.
std::string lastNonEmptyLine(std::string_view out) {
  std::string last;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view t = base::TrimSpace(out.substr(start, end - start));
    if (!t.empty()) last = std::string(t);
    start = end + 1;
  }
  if (last.size() > 200) last.resize(200);
  return last;
}

// The rules files: each one read, its first copy saved, rewritten; returns the sentence of
// what changed (empty when nothing did).
base::Result<std::string> retune(const config::LogRetentionConfig& c, const Deps& d) {
  (void)base::MkdirAll(d.SavedDir, 0700);
  std::vector<std::string> changed;
  for (std::string_view name : kRulesFiles) {
    std::string path = d.RulesDir + "/" + std::string(name);
    auto text = base::ReadFile(path);
    if (!text) continue;
    std::string saved = d.SavedDir + "/" + std::string(name);
    if (!base::Exists(saved)) (void)base::WriteFileAtomic(saved, *text, 0600);
    std::string tuned = RetuneText(*text, c);
    if (tuned == *text) continue;
    if (base::WriteFileAtomic(path, tuned, 0644)) changed.push_back(std::string(name));
  }
  if (changed.empty()) return std::string();
  auto [out, ok] = d.Run("logrotate", {"--debug", d.LogrotateConf});
  if (!ok) {
    for (const std::string& name : changed) {
      if (auto orig = base::ReadFile(d.SavedDir + "/" + name)) {
        (void)base::WriteFileAtomic(d.RulesDir + "/" + name, *orig, 0644);
      }
    }
    return base::Err("logrotate rejected the changes, reverted: {}", lastNonEmptyLine(out));
  }
  return fmt::format("{} logrotate config(s) retuned", changed.size());
}

}  // namespace

Deps HostDeps(config::Store& cfg) {
  Deps d;
  d.SavedDir = cfg.Path("var/logrotate-orig");
  d.Run = [](const std::string& name, const std::vector<std::string>& args) {
    system::Output o = system::RunOutputFull(name, args);
    return std::pair<std::string, bool>(o.text, bool(o.err));
  };
  d.Save = [&cfg](const config::LogRetentionConfig& c) {
    return cfg.Update([&](config::Config& all) { all.LogRetention = c; });
  };
  return d;
}

config::LogRetentionConfig FromForm(const std::function<std::string(std::string_view)>& value) {
  config::LogRetentionConfig c;
  std::string freq = value("freq");
  c.Frequency = (freq == "daily" || freq == "weekly" || freq == "monthly") ? freq : "weekly";
  c.Compress = value("compress") == "on" ? "on" : "off";
  c.KeepN = std::clamp<int64_t>(formNumber(value("keep_n")), 1, 365);
  c.JournaldMaxMB = std::max<int64_t>(formNumber(value("journald_max_mb")), 0);
  c.JournaldDays = std::max<int64_t>(formNumber(value("journald_days")), 0);
  c.Configured = true;
  return c;
}

std::string DropInText(const config::LogRetentionConfig& c) {
  std::string b = "# Managed by Brelvane Panel (Observability → Logs). DO NOT EDIT.\n[Journal]\n";
  if (c.JournaldMaxMB > 0) b += fmt::format("SystemMaxUse={}M\n", c.JournaldMaxMB);
  if (c.JournaldDays > 0) b += fmt::format("MaxRetentionSec={}day\n", c.JournaldDays);
  return b;
}

std::string RetuneText(std::string_view text, const config::LogRetentionConfig& c) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out += retuneLine(text.substr(start), c);
      break;
    }
    out += retuneLine(text.substr(start, end - start), c) + "\n";
    start = end + 1;
  }
  return out;
}

base::Result<std::string> Apply(const config::LogRetentionConfig& c, const Deps& d) {
  std::vector<std::string> notes;
  reconcile::Artifact dropIn{d.DropIn, 0644, DropInText(c)};
  bool changed = TRY(dropIn.Apply());
  if (changed) {
    (void)d.Run("systemctl", {"restart", "systemd-journald"});
    notes.push_back("journald caps updated");
  }
  std::string retuned = TRY(retune(c, d));
  if (!retuned.empty()) notes.push_back(retuned);
  TRY(d.Save(c));
  if (notes.empty()) return std::string("Log retention saved (no changes needed).");
  std::string joined;
  for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  return "Log retention applied — " + joined + ".";
}

}  // namespace panel::logretention
