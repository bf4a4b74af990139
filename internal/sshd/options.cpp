/*
 * Holds the table of sshd settings that can be edited, checks and normalises their values, and
 * renders them as sshd_config text or as a systemd socket override. ValidateValue judges a value
 * by the kind, range and choices of its table entry; Render walks the groups and looks each option
 * up by its lower-case key. Values should pass ValidateValue first, because Render does no more
 * than trim them. CanonValue brings spellings of one setting to a common form without judging
 * them. The tables are built on first use and not changed afterwards, so references to them stay
 * valid.
 */
#include "internal/sshd/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"

namespace panel::sshd {
namespace {

// Toggles carry these as ordinary choices, which lets ValidateValue handle both kinds in one
// branch. buildOptions copies the vector, so it must be initialised before Options() is first
// called.
const std::vector<Choice> kYesNo = {{"yes", "Yes"}, {"no", "No"}};

// Each helper lambda fills the fields its kind needs on top of what make sets, so a table entry
// cannot, for example, be a toggle without its two choices.
std::vector<Option> buildOptions() {
  auto make = [](std::string key, std::string label, std::string group, sshd::Kind kind,
                 std::string explain, std::string rec, std::string def, bool danger) {
    Option o;
    o.Key = std::move(key);
    o.Label = std::move(label);
    o.Group = std::move(group);
    o.Kind = kind;
    o.Explain = std::move(explain);
    o.Recommend = std::move(rec);
    o.Default = std::move(def);
    o.Danger = danger;
    return o;
  };
  auto toggle = [&](std::string key, std::string label, std::string group, std::string explain,
                    std::string rec, std::string def, bool danger) {
    Option o = make(std::move(key), std::move(label), std::move(group), KindToggle,
                    std::move(explain), std::move(rec), std::move(def), danger);
    o.Choices = kYesNo;
    return o;
  };
  auto choice = [&](std::string key, std::string label, std::string group, std::string explain,
                    std::vector<Choice> choices, std::string rec, std::string def, bool danger) {
    Option o = make(std::move(key), std::move(label), std::move(group), KindChoice,
                    std::move(explain), std::move(rec), std::move(def), danger);
    o.Choices = std::move(choices);
    return o;
  };
  // Both bounds are inclusive. There is no danger argument: numeric options are entered as not
  // dangerous.
  auto number = [&](std::string key, std::string label, std::string group, std::string explain,
                    int64_t min, int64_t max, std::string unit, std::string rec, std::string def) {
    Option o = make(std::move(key), std::move(label), std::move(group), KindInt, std::move(explain),
                    std::move(rec), std::move(def), false);
    o.Min = min;
    o.Max = max;
    o.Unit = std::move(unit);
    return o;
  };
  // The kind is an argument because this serves both KindText, a single value, and KindList, words
  // parted by blanks.
  auto text = [&](std::string key, std::string label, std::string group, std::string explain,
                  sshd::Kind kind, std::string rec, std::string def, bool danger) {
    return make(std::move(key), std::move(label), std::move(group), kind, std::move(explain),
                std::move(rec), std::move(def), danger);
  };
  // The recommended value comes before the default: MaxAuthTries takes 1 to 20, recommends 3 and
  // defaults to 6. The third argument must equal a Key in Groups(), or Render never writes the
  // option. The order of entries does not affect the rendered file, as Render sorts the lines of
  // each group.
  return {
      choice("PermitRootLogin", "Root login", "auth",
             "Whether root may log in over SSH, and with which kind of credential.",
             {{"prohibit-password", "Keys only (no password)"},
              {"no", "Never"},
              {"forced-commands-only", "Forced commands only"},
              {"yes", "Allow (password or key)"}},
             "prohibit-password", "prohibit-password", true),
      toggle("PasswordAuthentication", "Password authentication", "auth",
             "Whether users may log in with their system password.", "no", "yes", true),
      toggle("PubkeyAuthentication", "Public-key authentication", "auth",
             "Whether users may log in with a key listed in their authorized_keys file.", "yes",
             "yes", true),
      toggle("KbdInteractiveAuthentication", "Keyboard-interactive auth", "auth",
             "Whether the challenge-response login (PAM prompts, one-time codes) is offered.", "no",
             "yes", false),
      toggle("PermitEmptyPasswords", "Empty passwords", "auth",
             "Whether an account with an empty password may log in with it.", "no", "no", true),
      number("MaxAuthTries", "Max auth tries", "auth",
             "How many failed attempts one connection gets before it is dropped.", 1, 20, "", "3",
             "6"),
      number("LoginGraceTime", "Login grace time", "auth",
             "Seconds a client has to finish logging in before it is disconnected (0: no limit).",
             0, 600, "s", "30", "120"),
      text("AllowUsers", "Allow only these users", "auth",
           "When set, only these user names (patterns allowed, user@host too) may log in.",
           KindList, "", "", true),
      text("AllowGroups", "Allow only these groups", "auth",
           "When set, only members of these groups may log in.", KindList, "", "", true),
      text("DenyUsers", "Deny these users", "auth",
           "These user names (patterns allowed) may never log in.", KindList, "", "", false),
      text("DenyGroups", "Deny these groups", "auth", "Members of these groups may never log in.",
           KindList, "", "", false),
      choice("AllowTcpForwarding", "TCP forwarding", "forward",
             "Whether clients may forward TCP ports through the server, and in which direction.",
             {{"yes", "Yes"}, {"no", "No"}, {"local", "Local only"}, {"remote", "Remote only"}},
             "yes", "yes", false),
      toggle("AllowAgentForwarding", "Agent forwarding", "forward",
             "Whether clients may forward their SSH agent to the server.", "no", "yes", false),
      toggle("X11Forwarding", "X11 forwarding", "forward",
             "Whether graphical X11 programs may be forwarded to the client.", "no", "no", false),
      toggle("PermitTunnel", "tun/tap tunnel", "forward",
             "Whether clients may open tun/tap network tunnels.", "no", "no", false),
      choice("GatewayPorts", "Gateway ports", "forward",
             "Whether remote forwarded ports may listen on other addresses than loopback.",
             {{"no", "No"}, {"yes", "Yes"}, {"clientspecified", "Client-specified"}}, "no", "no",
             false),
      number("ClientAliveInterval", "Keep-alive interval", "session",
             "Seconds of silence after which the server checks that the client is still there "
             "(0: never).",
             0, 3600, "s", "300", "0"),
      number("ClientAliveCountMax", "Keep-alive count", "session",
             "How many unanswered checks disconnect the client.", 0, 10, "", "2", "3"),
      number("MaxSessions", "Max sessions", "session",
             "How many shell or forwarding sessions one connection may open.", 1, 100, "", "10",
             "10"),
      text("MaxStartups", "Max unauthenticated", "session",
           "Limit of connections that have not logged in yet, as start:rate:full.", KindText,
           "10:30:100", "10:30:100", false),
      toggle("TCPKeepAlive", "TCP keep-alive", "session",
             "Whether the system's TCP keep-alives detect dead connections.", "yes", "yes", false),
      choice("AddressFamily", "Address family", "network", "Which IP versions sshd listens on.",
             {{"any", "IPv4 + IPv6"}, {"inet", "IPv4 only"}, {"inet6", "IPv6 only"}}, "any", "any",
             false),
      text("ListenAddress", "Listen addresses", "network",
           "The local addresses sshd binds to; empty means all of them.", KindList, "", "", true),
      toggle("UseDNS", "Reverse-DNS clients", "misc",
             "Whether sshd looks up the client's host name, which can slow logins down.", "no",
             "no", false),
      toggle("PrintMotd", "Print MOTD", "misc",
             "Whether the message of the day is shown after login.", "no", "yes", false),
      choice("Compression", "Compression", "misc", "Whether the connection may be compressed.",
             {{"yes", "Yes"}, {"no", "No"}, {"delayed", "After auth"}}, "no", "yes", false),
      choice("LogLevel", "Log level", "misc", "How much sshd writes to the system log.",
             {{"QUIET", "Quiet"},
              {"FATAL", "Fatal"},
              {"ERROR", "Error"},
              {"INFO", "Info"},
              {"VERBOSE", "Verbose"},
              {"DEBUG", "Debug"}},
             "VERBOSE", "INFO", false),
      text("Banner", "Pre-login banner", "misc",
           "A file whose text is shown before login, or none.", KindText, "", "", false),
  };
}

// Plain ASCII ranges do not depend on the locale, and the bytes of a non-ASCII UTF-8 character
// fail the test. wordCharOK therefore refuses such text, and sanitizeAlgoList drops it.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The characters a word of the option may carry. sshd splits a value on white space and reads
// quotes, "#" and backslashes specially; none of those are allowed anywhere, so every accepted
// value means to sshd exactly what the page shows.
bool wordCharOK(std::string_view key, char c) {
  // Letters and digits pass for every option; the branches below add punctuation only. The key is
  // compared in the table's exact spelling, which ValidateValue passes on from Option::Key.
  if (isAlnum(c)) return true;
  std::string_view extra;
  if (key == "MaxStartups") {
    extra = ":";
  } else if (key == "Banner") {
    extra = "/._-";
  } else if (key == "AllowUsers" || key == "DenyUsers") {
    extra = "._-*?!@/:%";  // user patterns, user@host, CIDR hosts
  } else if (key == "AllowGroups" || key == "DenyGroups") {
    extra = "._-*?!";
  } else if (key == "ListenAddress") {
    extra = ".:[]-%*";  // addresses, [v6]:port, host names, the wildcard
  } else {
    // The text and list options now in the table have branches of their own. One added without a
    // branch gets this set, so check that it fits the new option's syntax.
    extra = "._-:/@,+=";
  }
  return extra.find(c) != std::string_view::npos;
}

bool validMaxStartups(std::string_view v) {
  // start, or start:rate:full with a rate in percent.
  int parts = 1;
  // Tells whether the part since the last colon has any character yet, so that an empty part can
  // be refused.
  bool digit = false;
  for (char c : v) {
    if (c == ':') {
      // "10::100" fails here, at the second colon.
      if (!digit) return false;
      ++parts;
      digit = false;
    } else {
      digit = true;
    }
  }
  // A trailing colon leaves the last part empty and fails. "10:30" has two parts and is refused,
  // as sshd takes either the start alone or all three.
  return digit && (parts == 1 || parts == 3);
}

// Takes the port off one address word. "[::1]:22" gives "::1" and "host:22" gives "host", while a
// bare "::1" stays whole.
std::string stripPort(std::string_view w) {
  if (!w.empty() && w.front() == '[') {
    size_t close = w.find(']');
    // The closing bracket is at index 1 or later, so the length cannot wrap around; "[]" gives an
    // empty word, which canonListenAddress leaves out. Without a closing bracket the word is
    // returned unchanged.
    if (close != std::string_view::npos) return std::string(w.substr(1, close - 1));
    return std::string(w);
  }
  // Exactly one colon means host and port. Two or more mean an IPv6 address without brackets,
  // where cutting at a colon would damage the address.
  if (std::count(w.begin(), w.end(), ':') == 1) return std::string(w.substr(0, w.find(':')));
  return std::string(w);
}

}  // namespace

std::string_view Word(Kind k) {
  // Without a default label the compiler can warn when a new Kind is not handled; the return after
  // the switch covers values outside the enum.
  switch (k) {
    case KindToggle:
      return "toggle";
    case KindChoice:
      return "choice";
    case KindInt:
      return "int";
    case KindText:
      return "text";
    case KindList:
      return "list";
  }
  return "text";
}

// This is the form in which Render looks up values, and in which the presets write their keys.
std::string Option::LowerKey() const { return base::ToLower(Key); }

const std::vector<Option>& Options() {
  // The table is built once, on the first call, and C++ guarantees that threads calling at the
  // same moment wait for it.
  static const std::vector<Option> options = buildOptions();
  return options;
}

const std::vector<Group>& Groups() {
  // Render writes its sections in this order, and an option belongs to the group whose Key equals
  // its Group.
  static const std::vector<Group> groups = {
      {"auth", "Access & login", "Who may log in, and how they prove it."},
      {"forward", "Forwarding & tunnels",
       "What a logged-in client may forward through the server."},
      {"session", "Sessions & timeouts",
       "Idle disconnects, session limits and connection throttling."},
      {"network", "Network", "Which addresses and protocols sshd binds to."},
      {"misc", "Logging & niceties", "Banner, MOTD, name lookups and logging."},
  };
  return groups;
}

const std::map<std::string, std::map<std::string, std::string>>& ValueAliases() {
  // Old spellings that sshd still takes, mapped to the current one. CanonValue lowers both the
  // option name and the value before it looks here, so both must be entered in lower case.
  static const std::map<std::string, std::map<std::string, std::string>> aliases = {
      {"permitrootlogin", {{"without-password", "prohibit-password"}}},
  };
  return aliases;
}

// Returns the value in its canonical form first and, for a refused value, the message second.
// Blank input is accepted as "not set", and Render then writes no line for the option.
// ValueAliases is not consulted: "without-password" is refused unless the caller has passed it
// through CanonValue first.
std::pair<std::string, std::string> Option::ValidateValue(std::string_view value) const {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return {"", ""};
  switch (Kind) {
    case KindToggle:
    case KindChoice:
      // Case is ignored, but the table's own spelling is returned: "YES" becomes "yes" and
      // "verbose" becomes "VERBOSE".
      for (const Choice& c : Choices)
        if (base::EqualFold(c.Value, v)) return {c.Value, ""};
      return {"", fmt::format("{}: {} is not a valid choice", Label, base::Quote(v))};
    case KindInt: {
      // from_chars takes a minus sign but no plus sign, so one leading "+" is removed by hand.
      std::string_view digits = v;
      if (digits.front() == '+') digits.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The empty test must come before front(), as a lone "+" leaves nothing. Comparing end
      // refuses trailing text such as the "s" in "30s", and ec also catches numbers too large for
      // 64 bits, which get this message and not the range one.
      if (digits.empty() || digits.front() == '+' || ec != std::errc() ||
          end != digits.data() + digits.size())
        return {"", fmt::format("{} must be a number", Label)};
      if (n < Min || n > Max)
        return {"", fmt::format("{} must be between {} and {}", Label, Min, Max)};
      // Writing the parsed number back drops signs and leading zeros: "+007" becomes "7".
      return {std::to_string(n), ""};
    }
    case KindText:
    case KindList:
      break;
  }
  // This looks at the value before the words of a list are joined again, so a line break is
  // reported and cannot pass as a mere separator. In the rendered file it would start a new
  // directive.
  if (v.find_first_of("\r\n") != std::string_view::npos)
    return {"", fmt::format("{} can't contain line breaks", Label)};
  std::string canon;
  if (Kind == KindText) {
    canon = std::string(v);
  } else {
    // Runs of blanks between words shrink to one space, so lists that differ only in spacing give
    // the same text.
    for (const std::string& w : base::Fields(v)) canon += (canon.empty() ? "" : " ") + w;
  }
  for (char c : canon) {
    // A space is allowed in lists only, where the join above put it. In a KindText value it is
    // refused, because no option's character set contains one.
    if (Kind == KindList && c == ' ') continue;
    if (!wordCharOK(Key, c))
      return {"", fmt::format("{}: {} holds a character sshd_config can't carry ({})", Label,
                              base::Quote(v), base::Quote(std::string(1, c)))};
  }
  if (Key == "MaxStartups" && !validMaxStartups(canon))
    return {"", fmt::format("{} must be a number or start:rate:full", Label)};
  // front() is valid because blank input has already returned. The word none is matched in lower
  // case only, so "None" is refused as a relative path.
  if (Key == "Banner" && canon != "none" && canon.front() != '/')
    return {"", fmt::format("{} must be an absolute file path or none", Label)};
  // A value made up of wildcards alone comes out empty here, the same as an option that is not
  // set.
  if (Key == "ListenAddress") canon = canonListenAddress(canon);
  return {canon, ""};
}

// Reduces a list of listen addresses to the bare addresses, in the order given. "[::1]:22 host:22"
// becomes "::1 host"; ports are dropped.
std::string canonListenAddress(std::string_view value) {
  std::string out;
  for (const std::string& w : base::Fields(value)) {
    std::string bare = stripPort(w);
    // A wildcard stands for every address, which is also what sshd does without the directive, so
    // the word is left out. The port is off by now, so "*:22" and "[::]:22" are caught as well.
    if (bare.empty() || bare == "*" || bare == "0.0.0.0" || bare == "::") continue;
    out += (out.empty() ? "" : " ") + bare;
  }
  return out;
}

// Unlike ValidateValue this refuses nothing and takes the key in either case. A value without an
// alias is only trimmed, so "YES" stays "YES".
std::string CanonValue(std::string_view key, std::string_view value) {
  if (base::EqualFold(key, "ListenAddress")) return canonListenAddress(value);
  std::string_view trimmed = base::TrimSpace(value);
  auto& aliases = ValueAliases();
  if (auto it = aliases.find(base::ToLower(key)); it != aliases.end()) {
    // " Without-Password " is trimmed and lowered, found under permitrootlogin, and returned as
    // "prohibit-password".
    if (auto a = it->second.find(base::ToLower(trimmed)); a != it->second.end()) return a->second;
  }
  return std::string(trimmed);
}

// Expects lower-case keys in values. A key that is neither in Options() nor one of the three
// algorithm lists is silently left out, and an option that is missing or blank gets no line, so
// its setting is left to sshd's other configuration or its default.
std::string Render(const std::map<std::string, std::string>& values, bool writePort, int port,
                   std::string_view raw) {
  std::string out =
      "# Managed by Brelvane Panel — Administration → System → SSH.\n"
      "# The panel rewrites this file on Apply; edit the fields there, not here.\n"
      "# Directives here take precedence (sshd uses the first value it sees).\n\n";
  // Both conditions must hold, so a caller can keep the port out of the text even when it knows
  // one.
  if (writePort && port > 0) out += fmt::format("Port {}\n\n", port);
  for (const Group& g : Groups()) {
    std::vector<std::string> lines;
    for (const Option& o : Options()) {
      if (o.Group != g.Key) continue;
      auto it = values.find(o.LowerKey());
      if (it == values.end()) continue;
      std::string_view v = base::TrimSpace(it->second);
      if (!v.empty()) lines.push_back(o.Key + " " + std::string(v));
    }
    if (lines.empty()) continue;
    // Sorting makes the text depend on the values alone, so the same settings render to the same
    // bytes even if the table is reordered.
    std::sort(lines.begin(), lines.end());
    out += "# " + g.Title + "\n";
    for (const std::string& l : lines) out += l + "\n";
    out += "\n";
  }
  std::string algos;
  // These lists are not in Options(), so they are fetched by name. The lower-case names can be
  // written as they are, because sshd ignores case in keywords.
  for (const char* key : {"ciphers", "macs", "kexalgorithms"}) {
    auto it = values.find(key);
    if (it != values.end() && !it->second.empty())
      algos += std::string(key) + " " + it->second + "\n";
  }
  if (!algos.empty()) out += "# Algorithms\n" + algos + "\n";
  // The raw text has to stay last. sshd keeps the first value it reads, so the fields above win
  // over a repeat in here, and a Match block in it reaches to the end of the file and would
  // otherwise take in the directives that follow.
  std::string_view extra = base::TrimSpace(raw);
  if (!extra.empty()) {
    out += "# Extra directives (raw)\n";
    out += extra;
    if (extra.back() != '\n') out += "\n";
  }
  return out;
}

// Builds a drop-in for systemd's socket unit, for hosts where systemd and not sshd opens the
// listening port. Ports {0, 2222} without an address give two lines for 2222, one for IPv4 and one
// for IPv6; with an address each port gives a single line.
std::string RenderSocketOverride(const std::vector<int>& ports, std::string_view address) {
  std::string_view addr = base::TrimSpace(address);
  std::string lines;
  for (int p : ports) {
    // Numbers outside the TCP port range are skipped without an error, and the other ports are
    // still written.
    if (p < 1 || p > 65535) continue;
    if (!addr.empty()) {
      lines += fmt::format("ListenStream={}:{}\n", addr, p);
    } else {
      lines += fmt::format("ListenStream=0.0.0.0:{}\nListenStream=[::]:{}\n", p, p);
    }
  }
  // Without a usable port no override must be written: the clearing ListenStream= line alone would
  // take away the default and leave the socket nothing to listen on.
  if (lines.empty()) return "";
  return "# Managed by Brelvane Panel — Administration → System → SSH.\n"
         "[Socket]\n"
         "# Empty ListenStream clears the vendor default (port 22), then bind the chosen\n"
         "# port(s) explicitly on IPv4 and IPv6.\n"
         "ListenStream=\n" +
         lines;
}

const std::vector<Preset>& Presets() {
  // Keys are lower-case directive names, as Render looks them up, and the values are ones
  // ValidateValue accepts for their options. Keep both true when editing, since nothing here
  // checks them. A preset names only part of the options, and compat sets the fewest.
  static const std::vector<Preset> presets = {
      {"balanced",
       "Balanced",
       "Root by key only, passwords still allowed, sensible timeouts. Safe without locking anyone "
       "out.",
       {{"permitrootlogin", "prohibit-password"},
        {"passwordauthentication", "yes"},
        {"pubkeyauthentication", "yes"},
        {"maxauthtries", "4"},
        {"logingracetime", "60"},
        {"x11forwarding", "no"},
        {"usedns", "no"},
        {"loglevel", "VERBOSE"},
        {"clientaliveinterval", "300"},
        {"clientalivecountmax", "2"}}},
      {"hardened",
       "Hardened",
       "Keys only — passwords off. Requires every user to have an SSH key already set up.",
       {{"permitrootlogin", "prohibit-password"},
        {"passwordauthentication", "no"},
        {"pubkeyauthentication", "yes"},
        {"kbdinteractiveauthentication", "no"},
        {"permitemptypasswords", "no"},
        {"maxauthtries", "3"},
        {"logingracetime", "30"},
        {"x11forwarding", "no"},
        {"allowagentforwarding", "no"},
        {"allowtcpforwarding", "no"},
        {"usedns", "no"},
        {"loglevel", "VERBOSE"},
        {"clientaliveinterval", "300"},
        {"clientalivecountmax", "2"}}},
      {"compat",
       "Compatibility",
       "Widest client support — passwords and root password login allowed. Least strict.",
       {{"permitrootlogin", "yes"},
        {"passwordauthentication", "yes"},
        {"pubkeyauthentication", "yes"},
        {"maxauthtries", "6"},
        {"logingracetime", "120"},
        {"x11forwarding", "yes"}}},
  };
  return presets;
}

const std::vector<CryptoPreset>& CryptoPresets() {
  // These three lists are the whole of "modern" and the beginning of "balanced", which appends to
  // them. An algorithm added here therefore reaches both presets. They must be defined before
  // presets, whose initialiser joins them.
  static const std::string ciphers =
      "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com";
  static const std::string macs =
      "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,umac-128-etm@openssh.com";
  static const std::string kex =
      "sntrup761x25519-sha512@openssh.com,curve25519-sha256,curve25519-sha256@libssh.org";
  static const std::vector<CryptoPreset> presets = {
      {"modern", "Modern (strict)", "Only current, strong algorithms. Rejects legacy clients.",
       ciphers, macs, kex},
      {"balanced", "Balanced", "Strong algorithms plus a few widely-supported ones.",
       ciphers + ",aes256-ctr,aes128-ctr", macs + ",hmac-sha2-256,hmac-sha2-512",
       kex + ",diffie-hellman-group16-sha512"},
      {"default", "Compatibility (OpenSSH default)",
       "Leave the distribution's built-in algorithm set. Widest support.", "", "", ""},
  };
  return presets;
}

// Filters where ValidateValue would refuse: a character outside the set is dropped and the rest is
// kept. "aes256-ctr, aes128-ctr" loses its space and becomes "aes256-ctr,aes128-ctr". The names
// themselves are not checked against what sshd knows.
std::string sanitizeAlgoList(std::string_view text) {
  std::string out;
  // Blanks, line breaks, quotes and "#" are not in the set, so the result stays one word on one
  // line when Render writes it. "+" and "-" are kept, as sshd reads them at the front of a list as
  // adding to or removing from its defaults.
  for (char c : base::TrimSpace(text))
    if (isAlnum(c) || std::string_view("@-.+,_").find(c) != std::string_view::npos) out += c;
  return out;
}

}  // namespace panel::sshd
