/*
 * Builds the shell script that runs a cron job, by filling the placeholders of a fixed template.
 * At run time the script loads the job's meta file over preset defaults, then wraps the command
 * from the inside out: env with chroot or runuser, then nice, optionally systemd-run, and timeout
 * outermost. A non-blocking lock on descriptor 9 guards the run, and the job gets that descriptor
 * closed, so a background child it leaves behind cannot keep the lock. The log is renamed to carry
 * the exit code before the status file is written and old logs are pruned.
 */
#include "internal/cron/wrapper.h"

#include <fmt/format.h>

#include <string>

namespace panel::cron {
namespace {

// The cage test follows the cages' own completeness rule: a real directory (no symbolic link)
// that holds the cage's shell and password file, with the account's home mounted in it.
// Anything less and the job would fail inside a broken cage or, worse, be run on the host.
constexpr std::string_view kScript = R"SH(#!/bin/sh
# panel-cron: the cron job wrapper of Brelvane Panel.
#
# Usage: panel-cron <user> <jobid> <basedir>
#
# Launched as root from the account's cron file in /etc/cron.d. It drops privileges before the
# command runs: runuser to the account user, or, for a jailed account, chroot --userspec into
# the account's cage. A jailed account's job never runs outside its cage: when the cage is
# missing or incomplete the run is refused and recorded as such.
umask 077
user="$1"
id="$2"
base="$3"
[ -n "$user" ] && [ -n "$id" ] && [ -n "$base" ] || exit 0
cmdf="$base/$id.cmd"
meta="$base/$id.meta"
[ -r "$cmdf" ] && [ -r "$meta" ] || exit 0

jailed=0
uid=0
gid=0
jaildir=
timeout_s=3600
slice=
. "$meta"
cmd=$(cat "$cmdf")

standin={STANDIN}
# The panel names a stand-in only while PID 1 is not systemd.
if [ -n "$standin" ]; then
  PATH="$standin:$PATH"
  export PATH
fi
cleanpath=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

refused=
if [ "$jailed" = 1 ]; then
  # No job ever runs as root in a cage.
  if [ "$uid" = 0 ] || [ "$gid" = 0 ]; then
    exit 0
  fi
  if [ -z "$jaildir" ] || [ -L "$jaildir" ] || [ ! -d "$jaildir" ] ||
     [ ! -x "$jaildir/bin/sh" ] || [ ! -f "$jaildir/etc/passwd" ] ||
     ! mountpoint -q "$jaildir/home/$user"; then
    refused="the account's cage ${jaildir:-(none)} is missing or incomplete"
  fi
  set -- env -i "PATH=$cleanpath" "HOME=/home/$user" "USER=$user" "LOGNAME=$user" \
    SHELL=/bin/sh LANG=C.UTF-8 chroot "--userspec=$uid:$gid" "$jaildir" /bin/sh -c "$cmd"
else
  set -- env -i "PATH=$cleanpath" LANG=C.UTF-8 runuser -u "$user" -- /bin/sh -c "$cmd"
fi
if [ -n "$slice" ] && command -v systemd-run >/dev/null 2>&1 &&
   { [ "$(cat /proc/1/comm 2>/dev/null)" = systemd ] || [ -n "$standin" ]; }; then
  set -- systemd-run --quiet --collect --scope "--slice=$slice" nice -n 10 "$@"
else
  set -- nice -n 10 "$@"
fi
set -- timeout --signal=TERM --kill-after=10s "${timeout_s}s" "$@"

(
  flock -n 9 || exit 0
  rundir="$base/runs/$id"
  mkdir -p "$rundir" || exit 0
  ts=$(date +%s)
  log="$rundir/$ts.log"
  echo "===== $(date '+%Y-%m-%d %H:%M:%S') scheduled run =====" > "$log"
  if [ -n "$refused" ]; then
    echo "refused: $refused; the job was not run" >> "$log"
    rc={REFUSED}
  else
    "$@" < /dev/null >> "$log" 2>&1 9>&-
    rc=$?
    # A run keeps at most {CAP} bytes of output.
    if [ "$(wc -c < "$log")" -gt {CAPLIMIT} ]; then
      head -c {CAPLIMIT} "$log" > "$log.cut" &&
        printf '\n... output truncated at 1 MiB ...\n' >> "$log.cut" &&
        mv -f "$log.cut" "$log"
    fi
  fi
  echo "===== $(date '+%Y-%m-%d %H:%M:%S') end (exit $rc) =====" >> "$log"
  mv -f "$log" "$rundir/$ts.$rc.log"
  echo "last=$ts rc=$rc" > "$base/$id.status"
  ls -1t "$rundir" | grep '\.log$' | tail -n +{KEEPFROM} | while read -r old; do
    rm -f "$rundir/$old"
  done
  if [ -n "$refused" ]; then
    echo "panel-cron: job $id of $user: $refused; not run" >&2
    exit 1
  fi
  exit "$rc"
) 9> "$base/$id.lock"
)SH";

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty, since find would then match at every
// position and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string wrapperScript(std::string_view standIn) {
  // Placeholders are replaced as plain text because the script has braces of its own, as in
  // ${timeout_s}, which a format call would take for fields.
  std::string s(kScript);
  // An empty standIn becomes '', so the script's -n test fails and PATH stays as it was.
  replaceAll(s, "{STANDIN}", shellQuote(standIn));
  // This code goes into the log's name and the status file, while the script itself exits with 1
  // after a refusal.
  replaceAll(s, "{REFUSED}", std::to_string(kRefusedCode));
  // The header line comes first, so the cut keeps it and a full MiB of output.
  replaceAll(s, "{CAPLIMIT}", std::to_string(kOutputCap + 64));
  replaceAll(s, "{CAP}", std::to_string(kOutputCap));
  // tail -n +31 prints from the 31st line of the newest-first listing, so the 30 newest logs
  // survive and the rest are removed.
  replaceAll(s, "{KEEPFROM}", std::to_string(kKeptRuns + 1));
  return s;
}

}  // namespace panel::cron
