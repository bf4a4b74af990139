#pragma once
// The cron wrapper: the POSIX shell script that every line of an account's cron file starts as
// root. It reads the job's command and meta file from the account's job directory, drops to
// the account user (runuser, or chroot --userspec into the cage of a jailed account), runs the
// command in the account's slice under a time limit with a clean environment, skips a tick
// while the previous run still holds the job's lock, and records the run in a log file of its
// own and in the job's status file.
//
//   reconcile::Artifact{cronWrapperPath(root), 0755, wrapperScript(standIn)}.Apply();

#include <string>
#include <string_view>

namespace panel::cron {

// How many run logs of a job are kept.
inline constexpr int kKeptRuns = 30;
// How much of a run's output a run log (and a manual run's job log) keeps, in bytes.
inline constexpr size_t kOutputCap = 1 << 20;
// The exit code recorded for a run that was refused before it started: a jailed account whose
// cage is missing or incomplete.
inline constexpr int kRefusedCode = 126;

// The script. standIn is the service-manager stand-in directory to put first on the PATH when
// systemd is not running (empty: none), so that the slice scope works on such hosts too.
std::string wrapperScript(std::string_view standIn);

// text in single quotes for a POSIX shell.
std::string shellQuote(std::string_view text);

}  // namespace panel::cron
