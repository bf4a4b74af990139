/*
 * Serves the mailboxes page, where an owner's mailboxes are listed, created, changed and deleted.
 * The handler settles the owner, passes a POST to the method for its action and redirects if the
 * returned pair has no error; otherwise it shows the page again with status 422 and the posted
 * fields. Action methods check input, store the record, then reload the mail server or write the
 * Sieve script, so a failure in that last step leaves the change stored. Maildirs are reached
 * through directory descriptors, one level at a time, without following links below the home.
 */
#include "internal/server/mail/mailboxes.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/codec/codec.h"
#include "internal/codec/template.h"
#include "internal/mail/manager.h"
#include "internal/server/mail/scope.h"
#include "internal/server/page_kit.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

// Plain byte ranges, independent of the locale; capitals fail, so callers lower the text first.
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// An open directory descriptor, closed on leaving scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd(fd) {}
  // The source is left with -1, so the two destructors do not close the same descriptor twice.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Closes the directory held so far before taking the new one. makeMaildirDirs relies on this to
  // walk down with a single variable.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int get() const { return fd; }
  bool ok() const { return fd >= 0; }

 private:
  int fd;
};

// Reads errno, so it must be called straight after the failing system call, before anything else
// can change it.
tl::unexpected<base::Error> sysErr(std::string_view what, std::string_view name) {
  return base::Err("{} {}: {}", what, name, std::strerror(errno));
}

// The directory name below dir, made (0700) when missing; a link in its place fails.
base::Result<Fd> subdir(const Fd& dir, const std::string& name) {
  // An existing name is accepted here whatever it is; the open below decides whether it is a real
  // directory. That makes the call repeatable on a tree that is partly there.
  if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return sysErr("mkdir", name);
  Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return sysErr("open", name);
  return fd;
}

base::Result<Fd> openHome(const std::string& home) {
  // Unlike the levels below, the home itself may be a symbolic link: O_NOFOLLOW is left out here.
  Fd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return sysErr("open", home);
  return fd;
}

// Gives everything below dir to uid and gid as far as it can; failures are passed over and nothing
// is reported. The depth limit bounds the recursion and the descriptors held open, two for each
// level.
void chownBelow(int dir, int64_t uid, int64_t gid, int depth) {
  if (depth > 64) return;
  // closedir closes the descriptor that fdopendir was given, so the stream gets a duplicate and
  // dir stays usable for the calls below and for the caller.
  int dup = ::dup(dir);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    (void)::fchownat(dir, e->d_name, static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                     AT_SYMLINK_NOFOLLOW);
    // Entries that are not directories fail to open because of O_DIRECTORY, which ends the descent
    // there. A link has its own owner changed by the call above but is not entered, so nothing
    // outside the tree is reached through it.
    Fd sub(::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.ok()) chownBelow(sub.get(), uid, gid, depth + 1);
  }
  ::closedir(d);
}

// The whole trimmed text must be a number: " 12 " gives 12, while "12 MB", "+5", an empty field or
// a value too large for 64 bits gives otherwise. A minus sign is accepted.
int64_t wholeNumber(std::string_view s, int64_t otherwise) {
  s = base::TrimSpace(s);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return otherwise;
  return n;
}

// With home /home/alice, /home/alice/mail/a.test/bob shows as ~/mail/a.test/bob. The slash added
// to the prefix keeps /home/alice2 from counting as part of that home.
std::string shownDir(const std::string& maildir, const std::string& home) {
  if (maildir == home) return "~";
  if (!home.empty() && maildir.starts_with(home + "/"))
    return "~/" + maildir.substr(home.size() + 1);
  return maildir;
}

// Allows 1 to 64 bytes starting with a letter or digit, so "Work/2024" passes and "/Work" or
// ".Work" does not. Quotes, backslashes and line breaks are refused too.
bool validFolder(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(s[0])) return false;
  for (char c : s.substr(1))
    if (!alnum(c) && c != ' ' && c != '.' && c != '_' && c != '/' && c != '-') return false;
  return true;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Must run before the page is rendered, since the body follows the status.
void writeStatus(httpd::ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
}

}  // namespace

std::string lowerTrim(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects text already lowered. The result serves as a directory name as well: with no slash
// allowed and a letter or digit in front, it can be neither a path nor "..".
bool validMailLocal(std::string_view s) {
  if (s.empty() || s.size() > 63 || !lowerAlnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return lowerAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Expects lowered text and checks the last label apart from the others. For "a-b.example.com" the
// last label is "com" and rest is "a-b.example.", which yields "a-b" and "example". A name without
// a dot fails, and so does a last label with digits or hyphens.
bool validMailDomain(std::string_view s) {
  size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view tld = s.substr(dot + 1);
  if (tld.size() < 2 ||
      !std::all_of(tld.begin(), tld.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
    return false;
  std::string_view rest = s.substr(0, dot + 1);  // labels, each ending in "."
  // rest ends in a dot on each pass, so find succeeds and the loop ends. An empty label, as in
  // "a..com" or ".com", is refused inside.
  while (!rest.empty()) {
    size_t end = rest.find('.');
    std::string_view label = rest.substr(0, end);
    if (label.empty() || label.size() > 63 || !lowerAlnum(label.front()) ||
        !lowerAlnum(label.back()))
      return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return lowerAlnum(c) || c == '-'; }))
      return false;
    rest.remove_prefix(end + 1);
  }
  return true;
}

base::Result<void> makeMaildirDirs(const std::string& home, std::string_view domain,
                                   std::string_view local) {
  // Each level is opened relative to its parent's descriptor, so replacing a parent's name with a
  // link midway cannot lead the walk elsewhere. domain and local must each be a single path
  // component, which the validators ensure for a new mailbox.
  Fd dir = TRY(openHome(home));
  for (const std::string& part : {std::string("mail"), std::string(domain), std::string(local)})
    dir = TRY(subdir(dir, part));
  // The returned descriptors are not needed and close at once. Directories made before a failure
  // stay, and a later attempt accepts them.
  for (const char* sub : {"new", "cur", "tmp"}) TRY(subdir(dir, sub));
  return {};
}

// Covers the whole mail tree of the home, not just one mailbox, because the domain directory and
// mail itself may be new as well. A missing home or mail directory ends it silently.
void chownMailTree(const std::string& home, int64_t uid, int64_t gid) {
  auto h = openHome(home);
  if (!h) return;
  Fd mail(::openat(h->get(), "mail", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!mail.ok()) return;
  (void)::fchown(mail.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  chownBelow(mail.get(), uid, gid, 0);
}

// Returns the path the record should hold. If any step fails that is the old path, so the mailbox
// goes on pointing at the files where they still are.
std::string moveMaildir(const std::string& home, std::string_view domain, std::string_view local,
                        const model::Mailbox& box, int64_t uid, int64_t gid) {
  auto moved = [&]() -> base::Result<void> {
    Fd h = TRY(openHome(home));
    Fd mail = TRY(subdir(h, "mail"));
    // The source directory is opened but not created: without it there is nothing to move. It is
    // found by the record's Domain and Local, not by its Maildir path.
    Fd from(
        ::openat(mail.get(), box.Domain.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.ok()) return sysErr("open", box.Domain);
    Fd to = TRY(subdir(mail, std::string(domain)));
    // An empty directory at the target is replaced, while one with content makes the rename fail,
    // so existing mail there is not overwritten.
    if (::renameat(from.get(), box.Local.c_str(), to.get(), std::string(local).c_str()) != 0)
      return sysErr("rename", box.Local);
    return {};
  }();
  if (!moved) return box.Maildir;
  // Needed after the move because subdir may have just made the target's domain directory under
  // the panel's own user.
  chownMailTree(home, uid, gid);
  return fmt::format("{}/mail/{}/{}", home, domain, local);
}

std::vector<model::MailCond> sanitizeConds(const std::vector<model::MailCond>& in) {
  std::vector<model::MailCond> out;
  for (const model::MailCond& c : in) {
    // The limit counts the conditions kept, so blank or unknown ones use up none of the ten.
    if (out.size() == 10) break;
    std::string value(base::TrimSpace(c.Value));
    if (!oneOf(c.Field, {"from", "to", "cc", "subject", "any"}) ||
        !oneOf(c.Op, {"contains", "notcontains", "is", "isnot"}) || value.empty())
      continue;
    out.push_back({.Field = c.Field, .Op = c.Op, .Value = std::move(value)});
  }
  return out;
}

bool ruleArgInvalid(const model::MailRule& rule) {
  if (rule.Action == "fileinto") return !validFolder(rule.Arg);
  if (rule.Action == "redirect") {
    size_t at = rule.Arg.rfind('@');
    if (at == std::string::npos || at == 0) return true;
    return !validMailDomain(lowerTrim(std::string_view(rule.Arg).substr(at + 1)));
  }
  return false;
}

bool filterLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Whether s is blank or a day as a date field sends it (year-month-day, ten characters).
bool filterDayOrBlank(std::string_view s) {
  if (s.empty()) return true;
  // Checks the shape, not the calendar: "2024-02-31" passes, "2024-2-3" fails on its length.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// Why the filter form's rule cannot be stored as posted ("" when it can): sanitizeRules would
// drop it, or a condition of it, and the owner would lose what was typed without a word.
std::string ruleRefusal(const i18n::Catalog& T, const model::MailRule& posted) {
  // Counts the conditions that will remain, leaving out the blank rows that sanitizeConds drops
  // anyway. The field, operator and action lists here must match those of the sanitizers, or a
  // rule could pass and then vanish.
  size_t conds = 0;
  for (const model::MailCond& c : posted.Conds) {
    if (base::TrimSpace(c.Value).empty()) continue;  // a row left empty
    if (!oneOf(c.Field, {"from", "to", "cc", "subject", "any"}) ||
        !oneOf(c.Op, {"contains", "notcontains", "is", "isnot"}))
      return T.T("mf.rule_bad_cond");
    // sanitizeConds has no such check, so this is where a line break in a condition is stopped.
    // The value is tested untrimmed, so a trailing break is refused too.
    if (filterLineBreak(c.Value)) return T.T("mf.rule_cond_break");
    ++conds;
  }
  if (conds == 0) return T.T("mf.rule_no_cond");
  // sanitizeConds would cut the list at ten, so an eleventh condition is refused here instead of
  // being lost.
  if (conds > 10) return T.T("mf.rule_many_conds");
  if (!oneOf(posted.Action, {"fileinto", "redirect", "discard", "seen", "keep"}))
    return T.T("mf.rule_bad_action");
  // The argument is trimmed the way sanitizeRules trims it, so both judge the same text.
  model::MailRule trimmed = posted;
  trimmed.Arg = std::string(base::TrimSpace(posted.Arg));
  // Of the known actions just fileinto and redirect can fail here, so anything other than fileinto
  // means a bad address.
  if (ruleArgInvalid(trimmed))
    return T.T(posted.Action == "fileinto" ? "mf.rule_bad_folder" : "mf.rule_bad_address");
  return "";
}

// Drops what cannot be stored and keeps at most 30 rules in their order. After ruleRefusal has
// passed each rule, what is left to do is trim, drop blank conditions and settle Match.
std::vector<model::MailRule> sanitizeRules(const std::vector<model::MailRule>& in) {
  std::vector<model::MailRule> out;
  for (const model::MailRule& posted : in) {
    if (out.size() == 30) break;
    model::MailRule r;
    // Anything other than "any" counts as "all", the stricter reading, so an odd value cannot make
    // a rule match more mail.
    r.Match = posted.Match == "any" ? "any" : "all";
    r.Conds = sanitizeConds(posted.Conds);
    r.Action = posted.Action;
    r.Arg = std::string(base::TrimSpace(posted.Arg));
    r.Stop = posted.Stop;
    if (r.Conds.empty() || !oneOf(r.Action, {"fileinto", "redirect", "discard", "seen", "keep"}) ||
        ruleArgInvalid(r))
      continue;
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

tmpl::Value editorValue(MailboxRow b) {
  // The form shows a fresh auto-reply (a week between answers) when there is none.
  model::Vacation fresh;
  fresh.Days = 7;
  model::Vacation shown = b.Vacation.value_or(fresh);
  // Taken out before b is moved into the call below, where it would no longer be available.
  std::string rules = std::move(b.FiltersJSON);
  return codec::TemplateValueWith(std::move(b), {{"RulesJSON", std::move(rules)},
                                                 {"Vacation", tmpl::Map{{"Enabled", shown.Enabled},
                                                                        {"Subject", shown.Subject},
                                                                        {"Message", shown.Message},
                                                                        {"Days", shown.Days},
                                                                        {"From", shown.From},
                                                                        {"Until", shown.Until}}}});
}

}  // namespace

tmpl::Value ToValue(MailboxesView v) {
  tmpl::Map form;
  for (const auto& [k, val] : v.Form) form[k] = val;
  // Without a mailbox to edit, Editing is an empty value, by which the template can tell that no
  // editor is wanted.
  tmpl::Map body{{"Boxes", codec::TemplateValue(std::move(v.Boxes))},
                 {"Editing", v.Editing ? editorValue(std::move(*v.Editing)) : tmpl::Value()},
                 {"Count", v.Count},
                 {"Max", v.Max},
                 {"Installed", v.Installed},
                 {"IsAdmin", v.IsAdmin},
                 {"SelectedUser", v.SelectedUser},
                 {"Accounts", tmpl::List(v.Accounts.begin(), v.Accounts.end())},
                 {"Domains", tmpl::List(v.Domains.begin(), v.Domains.end())},
                 {"ServerHost", v.ServerHost},
                 {"Webmail", v.Webmail},
                 {"Flash", v.Flash},
                 {"Err", v.Err},
                 {"Form", std::move(form)},
                 {"FormAction", v.FormAction}};
  addListFields(body, v.Search, v.Pager);
  return body;
}

// An empty address, an unknown one and one of another owner all give nullopt, so the answer does
// not reveal which it was. The mailbox returned is a copy: callers change it and must save it.
std::optional<model::Mailbox> MailboxesPage::ownBox(const std::string& owner, bool isAdmin,
                                                    httpd::Request& r) {
  std::string address = lowerTrim(r.PostFormValue("address"));
  if (address.empty()) return std::nullopt;
  auto box = deps.mail.Get(address);
  if (!box || (!isAdmin && box->Owner != owner)) return std::nullopt;
  return *box;
}

// Returns "" when the reload works. Otherwise the message joins what was saved with the reason,
// because the change is already stored; the log is preferred over the error's message, which is
// used when the log is blank.
std::string MailboxesPage::reloadErr(const i18n::Catalog& T, std::string_view saved) {
  base::StringWriter log;
  auto ok = deps.reload(log);
  if (ok) return "";
  std::string detail(base::TrimSpace(log.str()));
  if (detail.empty()) detail = ok.error().message();
  return T.T("mf.saved_noreload", {"saved", saved, "log", detail});
}

MailboxesPage::Outcome MailboxesPage::mailboxCreate(const i18n::Catalog& T,
                                                    const std::string& owner, bool isAdmin,
                                                    httpd::Request& r) {
  std::string local = lowerTrim(r.PostFormValue("local"));
  if (!validMailLocal(local)) return {"", T.T("mf.bad_local")};
  std::string domain = lowerTrim(r.PostFormValue("domain"));
  if (!validMailDomain(domain)) return {"", T.T("mf.bad_domain")};
  // An administrator skips the ownership check, but the check after it, that the domain has mail
  // on this server, applies to both.
  if (!isAdmin) {
    auto own = deps.scope.ownerDomains(owner);
    if (std::find(own.begin(), own.end(), domain) == own.end())
      return {"", T.T("mf.own_domains_only")};
  }
  auto md = state::Load<model::MailDomain>(deps.mail.store(), mail::kDomainKind, domain);
  if (!md || !md->OnServer()) return {"", T.T("mf.enable_mail_first")};
  std::string address = local + "@" + domain;
  if (deps.mail.Exists(address)) return {"", T.T("mf.addr_exists")};
  std::string password = r.PostFormValue("password");
  // Counts bytes, so a password with non-ASCII letters reaches eight with fewer characters.
  if (password.size() < 8) return {"", T.T("mf.pw_min8")};
  model::Plan plan = deps.kit.userPlan(owner);
  // A limit of zero or less means none. With a limit of 5, the fifth mailbox is allowed and the
  // sixth refused.
  if (plan.MaxMailboxes > 0) {
    auto mine = deps.mail.MailboxesOf(owner);
    if (mine && static_cast<int64_t>((*mine)->boxes.size()) >= plan.MaxMailboxes)
      return {"", fmt::format("You've reached your mailbox limit ({}).", plan.MaxMailboxes)};
  }
  auto id = deps.scope.mailIdentity(owner);
  if (!id) return {"", T.T("mf.acct_lookup_fail")};
  // The directories come before the record, so a stored mailbox has a place to deliver to. If a
  // later step fails they remain, and a second attempt reuses them.
  if (!makeMaildirDirs(id->home, domain, local)) return {"", T.T("mf.mkdir_fail")};
  // The directories were made by the panel's process and have to belong to the account that will
  // use them.
  chownMailTree(id->home, id->uid, id->gid);
  auto hash = mail::HashPassword(password);
  if (!hash) return {"", T.T("mf.hash_fail")};
  model::Mailbox box;
  box.Address = address;
  box.Local = local;
  box.Domain = domain;
  box.Owner = owner;
  box.UID = id->uid;
  box.GID = id->gid;
  box.Maildir = fmt::format("{}/mail/{}/{}", id->home, domain, local);
  box.PassHash = *hash;
  // A blank or unreadable quota is stored as 0.
  box.QuotaMB = wholeNumber(r.PostFormValue("quota_mb"), 0);
  box.Created = base::Time::Now();
  if (auto saved = deps.mail.Save(box); !saved) return {"", saved.error().message()};
  // The first mailbox gives the domain somewhere to deliver its postmaster's mail.
  deps.mail.EnsureStandardAddresses(*md, owner);
  std::string flash = T.T("mf.mbx_created", {"a", address});
  // A failed reload is reported as an error although the mailbox exists by now; the message quotes
  // the success text for that reason.
  if (std::string err = reloadErr(T, flash); !err.empty()) return {"", err};
  return {flash, ""};
}

MailboxesPage::Outcome MailboxesPage::mailboxSetPassword(const i18n::Catalog& T,
                                                         const std::string& owner, bool isAdmin,
                                                         httpd::Request& r) {
  auto box = ownBox(owner, isAdmin, r);
  if (!box) return {"", T.T("mf.no_mbx_access")};
  std::string password = r.PostFormValue("password");
  if (password.size() < 8) return {"", T.T("mf.pw_min8")};
  auto hash = mail::HashPassword(password);
  if (!hash) return {"", T.T("mf.set_pw_fail", {"err", hash.error().message()})};
  box->PassHash = *hash;
  if (auto saved = deps.mail.Save(*box); !saved)
    return {"", T.T("mf.save_mbx_fail", {"err", saved.error().message()})};
  // Done here instead of through reloadErr because this failure has a message of its own, without
  // the saved text.
  base::StringWriter log;
  if (auto ok = deps.reload(log); !ok) {
    std::string detail(base::TrimSpace(log.str()));
    if (detail.empty()) detail = ok.error().message();
    return {"", T.T("mf.pw_noreload", {"log", detail})};
  }
  return {T.T("mf.pw_changed"), ""};
}

MailboxesPage::Outcome MailboxesPage::mailboxRename(const i18n::Catalog& T,
                                                    const std::string& owner, bool isAdmin,
                                                    httpd::Request& r) {
  auto box = ownBox(owner, isAdmin, r);
  if (!box) return {"", T.T("mf.mbx_not_found")};
  std::string local = lowerTrim(r.PostFormValue("new_local"));
  if (!validMailLocal(local)) return {"", T.T("mf.bad_local")};
  std::string domain = lowerTrim(r.PostFormValue("new_domain"));
  // A blank domain means the mailbox stays in its present one.
  if (domain.empty()) domain = box->Domain;
  if (!isAdmin) {
    auto own = deps.scope.ownerDomains(owner);
    if (std::find(own.begin(), own.end(), domain) == own.end())
      return {"", T.T("mf.own_domains_only2")};
  }
  auto md = state::Load<model::MailDomain>(deps.mail.store(), mail::kDomainKind, domain);
  if (!md || !md->OnServer()) return {"", T.T("mf.enable_that_domain")};
  std::string address = local + "@" + domain;
  // Tested before Exists, which would find the mailbox itself and report its own address as taken.
  if (address == box->Address) return {"", T.T("mf.already_addr")};
  if (deps.mail.Exists(address)) return {"", T.T("mf.addr_exists")};
  // The home is that of the mailbox's owner, who may not be the owner shown when an administrator
  // renames it.
  auto id = deps.scope.mailIdentity(box->Owner);
  if (!id) return {"", T.T("mf.acct_lookup_fail")};
  // Starts from a full copy, so the password hash, quota, auto-reply and rules go along to the new
  // address.
  model::Mailbox renamed = *box;
  renamed.Address = address;
  renamed.Local = local;
  renamed.Domain = domain;
  // The new record is stored before the old one goes, so that a refused save loses nothing;
  // the Maildir moves only once the new name is taken.
  if (auto saved = deps.mail.Save(renamed); !saved) return {"", saved.error().message()};
  renamed.Maildir = moveMaildir(id->home, domain, local, *box, id->uid, id->gid);
  // The second save is needed just when the directory moved. After a failed move the path is
  // unchanged and the first save already holds it.
  if (renamed.Maildir != box->Maildir) {
    if (auto saved = deps.mail.Save(renamed); !saved) return {"", saved.error().message()};
  }
  if (auto gone = deps.mail.Delete(box->Address); !gone) return {"", gone.error().message()};
  std::string flash = T.T("mf.mbx_renamed", {"a", address});
  if (std::string err = reloadErr(T, flash); !err.empty()) return {"", err};
  return {flash, ""};
}

MailboxesPage::Outcome MailboxesPage::mailboxSetQuota(const i18n::Catalog& T,
                                                      const std::string& owner, bool isAdmin,
                                                      httpd::Request& r) {
  auto box = ownBox(owner, isAdmin, r);
  // An empty outcome has no error, so the handler redirects without a message instead of showing a
  // refusal.
  if (!box) return {};
  box->QuotaMB = wholeNumber(r.PostFormValue("quota_mb"), 0);
  if (auto saved = deps.mail.Save(*box); !saved)
    return {"", T.T("mf.save_mbx_fail", {"err", saved.error().message()})};
  std::string flash = T.T("mf.quota_updated");
  if (std::string err = reloadErr(T, flash); !err.empty()) return {"", err};
  return {flash, ""};
}

MailboxesPage::Outcome MailboxesPage::mailboxDelete(const i18n::Catalog& T,
                                                    const std::string& owner, bool isAdmin,
                                                    httpd::Request& r) {
  auto box = ownBox(owner, isAdmin, r);
  if (!box) return {};
  // The record goes first and the reload follows, so the mail server is reloaded without the
  // mailbox.
  if (auto gone = deps.mail.Delete(box->Address); !gone) return {"", gone.error().message()};
  std::string flash = T.T("mf.mbx_removed");
  if (std::string err = reloadErr(T, flash); !err.empty()) return {"", err};
  return {flash, ""};
}

// Replaces the auto-reply and the whole rule list with what was posted. The record is saved before
// the script is written, so if writing fails the new settings are stored while the error is shown.
MailboxesPage::Outcome MailboxesPage::mailboxSaveFilters(const i18n::Catalog& T,
                                                         const std::string& owner, bool isAdmin,
                                                         httpd::Request& r) {
  auto box = ownBox(owner, isAdmin, r);
  if (!box) return {"", T.T("mf.mbx_not_found")};
  model::Vacation vac;
  vac.Enabled = r.PostFormValue("vac_enabled") == "on";
  vac.Subject = std::string(base::TrimSpace(r.PostFormValue("vac_subject")));
  vac.Message = r.PostFormValue("vac_message");
  vac.Days = wholeNumber(r.PostFormValue("vac_days"), 7);
  vac.From = std::string(base::TrimSpace(r.PostFormValue("vac_from")));
  vac.Until = std::string(base::TrimSpace(r.PostFormValue("vac_until")));
  // What the script cannot carry is refused before anything is stored, the input kept: a
  // subject is one header line, and a date the script would ignore would end no holiday.
  if (filterLineBreak(vac.Subject)) return {"", T.T("mf.vac_subject_break")};
  if (!filterDayOrBlank(vac.From) || !filterDayOrBlank(vac.Until))
    return {"", T.T("mf.vac_bad_day")};
  // An auto-reply that is switched off but still has a subject or message is kept, so its text is
  // there when it is switched on again. With neither, the record holds none.
  if (!vac.Enabled && vac.Subject.empty() && base::TrimSpace(vac.Message).empty())
    box->Vacation.reset();
  else
    box->Vacation = vac;
  std::vector<model::MailRule> rules;
  std::string json(base::TrimSpace(r.PostFormValue("rules_json")));
  // An empty field leaves the list empty, which clears all the rules stored before.
  if (!json.empty()) {
    if (auto decoded = codec::DecodeJSON(json, rules); !decoded)
      return {"", T.T("mf.rules_unreadable", {"err", decoded.error().message()})};
  }
  // sanitizeRules would stop at 30 without a word, so a longer list is refused as a whole.
  if (rules.size() > 30) return {"", T.T("mf.rules_too_many")};
  for (size_t i = 0; i < rules.size(); ++i) {
    // One refused rule stops the save, and the number shown counts from 1.
    if (std::string why = ruleRefusal(T, rules[i]); !why.empty())
      return {"", T.T("mf.rule_refused", {"n", std::to_string(i + 1), "why", why})};
  }
  box->Rules = sanitizeRules(rules);
  if (auto saved = deps.mail.Save(*box); !saved) return {"", saved.error().message()};
  // The script is written for this one mailbox; no reload is asked for.
  if (auto written = deps.writeSieve(*box); !written)
    return {"", T.T("mf.filter_write_fail", {"err", written.error().message()})};
  return {T.T("mf.filters_updated", {"a", box->Address}), ""};
}

void MailboxesPage::handleMailboxes(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  auto catalog = i18n::For(page.Lang);
  // T refers into the object catalog holds, so catalog must stay alive until the page is rendered.
  const i18n::Catalog& T = *catalog;
  MailboxesView view;
  view.IsAdmin = page.IsAdmin;
  view.Accounts = deps.scope.mailOwners(page.IsAdmin);
  std::string owner = MailScope::pageOwner(r, view.Accounts, page);
  view.SelectedUser = owner;
  // A POST without an owner changes nothing and falls through to showing the page.
  if (r.Method == "POST" && !owner.empty()) {
    std::string action = r.PostFormValue("action");
    Outcome out;
    if (action == "create")
      out = mailboxCreate(T, owner, page.IsAdmin, r);
    else if (action == "passwd")
      out = mailboxSetPassword(T, owner, page.IsAdmin, r);
    else if (action == "rename")
      out = mailboxRename(T, owner, page.IsAdmin, r);
    else if (action == "set-quota")
      out = mailboxSetQuota(T, owner, page.IsAdmin, r);
    else if (action == "save-filters")
      out = mailboxSaveFilters(T, owner, page.IsAdmin, r);
    else if (action == "delete")
      out = mailboxDelete(T, owner, page.IsAdmin, r);
    // A change made answers with a redirect to the page, which says what was done, so that a
    // reload shows the page again instead of posting the change twice.
    if (out.second.empty())
      return deps.kit.redirect(w, r, MailScope::pageURL("/app/mailboxes", owner, page, {}), "",
                               out.first, "", "");
    view.Err = out.second;
    {
      view.FormAction = action;
      // The password is left out of the fields kept, so a refused form does not send it back in
      // the page.
      for (const char* key :
           {"local", "domain", "quota_mb", "address", "new_local", "new_domain", "rules_json",
            "vac_enabled", "vac_subject", "vac_message", "vac_days", "vac_from", "vac_until"})
        view.Form[key] = r.PostFormValue(key);
    }
  }
  if (r.Method != "POST") view.Flash = base::TrimSpace(r.URL.Query().Get("flash"));
  auto cfg = deps.cfg.Get();
  view.Installed = cfg->Mail.Installed;
  view.Webmail = cfg->Webmail.Enabled;
  view.ServerHost = std::string(base::TrimSpace(cfg->Mail.Hostname));
  if (view.ServerHost.empty()) view.ServerHost = cfg->Panel.Hostname;
  view.Domains = deps.scope.mailEnabledDomains(owner);
  // Max keeps its default for the server's own mailboxes, which have no account plan to read.
  if (!owner.empty() && owner != kMailAdminOwner) view.Max = deps.kit.userPlan(owner).MaxMailboxes;
  std::string home = deps.scope.ownerHome(owner);
  // The owner's list comes sorted and shared: a view filters it and reads the rows it shows.
  std::shared_ptr<const mail::Manager::OwnerMailboxes> mine;
  if (!owner.empty())
    if (auto boxes = deps.mail.MailboxesOf(owner)) mine = std::move(*boxes);
  // Stands in for a missing list, so the reference below has something to refer to. Otherwise it
  // refers into mine, which has to live as long as the row pointers are used.
  static const std::vector<const model::Mailbox*> kNone;
  const std::vector<const model::Mailbox*>& all = mine ? mine->boxes : kNone;
  // The count is of all the owner's mailboxes, not of those a search leaves.
  view.Count = static_cast<int64_t>(all.size());
  view.Search = listSearchOf(r);
  std::vector<const model::Mailbox*> found;
  if (!view.Search.empty())
    for (const model::Mailbox* b : all)
      if (containsFolded(b->Address, view.Search.Lowered)) found.push_back(b);
  const std::vector<const model::Mailbox*>& shown = view.Search.empty() ? all : found;
  view.Pager = listPageOf(shown, r);
  // Filters and auto-reply are left blank in a list row; the mailbox being edited gets them
  // further down.
  auto rowOf = [&](const model::Mailbox& b) {
    return MailboxRow{.Address = b.Address,
                      .Dir = shownDir(b.Maildir, home),
                      .Domain = b.Domain,
                      .QuotaMB = b.QuotaMB,
                      .HasFilters = b.Vacation.has_value() || !b.Rules.empty(),
                      .FiltersJSON = "",
                      .Vacation = std::nullopt};
  };
  view.Boxes.reserve(static_cast<size_t>(view.Pager.to - view.Pager.from));
  // from is included and to is not: a pager with from 20 and to 40 shows the entries at 20 through
  // 39.
  for (int64_t i = view.Pager.from; i < view.Pager.to; ++i) view.Boxes.push_back(rowOf(*shown[i]));
  // The editor shows the mailbox of a refused change (as posted) or the one the query names;
  // only a mailbox of the owner shown is found.
  bool refusedRow = !view.Err.empty() && view.FormAction != "create";
  std::string editing =
      refusedRow ? lowerTrim(view.Form["address"]) : lowerTrim(r.URL.Query().Get("edit"));
  // Looks through the full list, not the rows shown, so the editor opens even if the search or the
  // page hides that mailbox.
  auto edited = editing.empty()
                    ? all.end()
                    : std::find_if(all.begin(), all.end(),
                                   [&](const model::Mailbox* b) { return b->Address == editing; });
  if (edited != all.end()) {
    const model::Mailbox& box = **edited;
    MailboxRow row = rowOf(box);
    row.FiltersJSON = box.Rules.empty() ? "" : codec::EncodeJSON(box.Rules);
    row.Vacation = box.Vacation;
    // The posted values replace the stored ones, so the owner can correct what was typed. After
    // any other refused action the editor shows the stored filters.
    if (refusedRow && view.FormAction == "save-filters") {
      model::Vacation posted;
      posted.Enabled = view.Form["vac_enabled"] == "on";
      posted.Subject = view.Form["vac_subject"];
      posted.Message = view.Form["vac_message"];
      posted.Days = wholeNumber(view.Form["vac_days"], 7);
      posted.From = view.Form["vac_from"];
      posted.Until = view.Form["vac_until"];
      row.Vacation = posted;
      row.FiltersJSON = view.Form["rules_json"];
    }
    view.Editing = std::move(row);
  }
  // Read before view is moved into the page body, after which its error text can no longer be
  // relied on.
  bool refused = !view.Err.empty();
  page.Body = ToValue(std::move(view));
  if (refused) writeStatus(w, 422);
  deps.kit.render(w, "mailboxes", page);
}

}  // namespace panel::server
