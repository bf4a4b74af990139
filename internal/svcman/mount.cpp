/*
 * Mounts and unmounts by running the mount and umount tools as child processes, and takes the
 * kernel's mount table as the record of what is mounted. StartMount and StopMount ask IsMounted
 * first and do nothing when the table already shows the wanted state, so either can be repeated.
 * StartMount prefers Where= and falls back to the path decoded from the unit name; StopMount gets
 * the name alone and decodes it.
 */
#include "internal/svcman/mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace panel::svcman {

namespace {

// Runs argv (the first word looked up on the PATH) and returns what it printed on failure.
base::Result<void> runTool(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::Err(base::ErrnoError("pipe"));
  pid_t pid = fork();
  if (pid < 0) return base::Err(base::ErrnoError("fork"));
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. Nothing has been printed then, so the parent reports "mount
    // failed" or the like.
    _exit(127);
  }
  // While the parent holds this write end, the read loop below would never see end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  // Read to the end before waitpid: a child with more output than the pipe holds would otherwise
  // block and never exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = argv[0] + " failed";
  std::cerr << text << "\n";
  return base::Err("{}", text);
}

std::string decodeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte. A space is written "\040": 0*64
    // + 4*8 + 0 = 32.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

bool IsMountUnitName(const UnitName& name) { return name.suffix == "mount"; }

std::string MountPathOfUnit(std::string_view unit) {
  std::string_view body = unit;
  if (body.size() > 6 && body.substr(body.size() - 6) == ".mount") body.remove_suffix(6);
  // The root's name is a lone dash, which the loop below would turn into "//".
  if (body == "-") return "/";
  std::string out = "/";
  // One pass, so a decoded dash is not taken for a separator: "a\x2db-proc" gives "/a-b/proc".
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-') {
      out += '/';
    } else if (body[i] == '\\' && i + 3 < body.size() && body[i + 1] == 'x') {
      out +=
          static_cast<char>(std::strtol(std::string(body.substr(i + 2, 2)).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += body[i];
    }
  }
  return out;
}

bool IsMounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    // The mount point is the fifth field. Spaces within a path are escaped in the table, so
    // splitting at whitespace keeps the fields apart.
    std::string id, parent, dev, root, point;
    if ((f >> id >> parent >> dev >> root >> point) && decodeOctal(point) == path) return true;
  }
  return false;
}

base::Result<void> StartMount(const Unit& unit) {
  std::string what = unit.Get("Mount", "What"), where = unit.Get("Mount", "Where");
  if (where.empty()) where = MountPathOfUnit(unit.name.full);
  if (what.empty()) return base::Err("{} has no What=", unit.name.full);
  if (IsMounted(where)) return {};
  // Makes each parent in turn: /mnt, /mnt/cage, /mnt/cage/dst. Results are ignored, since most
  // levels usually exist; a directory still missing shows up as mount's own error.
  for (size_t i = 1; i <= where.size(); ++i) {
    if (i == where.size() || where[i] == '/') mkdir(where.substr(0, i).c_str(), 0755);
  }
  std::vector<std::string> argv = {"mount"};
  if (std::string type = unit.Get("Mount", "Type"); !type.empty()) {
    argv.insert(argv.end(), {"-t", type});
  }
  if (std::string opts = unit.Get("Mount", "Options"); !opts.empty()) {
    argv.insert(argv.end(), {"-o", opts});
  }
  // After "--" a What or Where that begins with a dash is read as an operand, not an option.
  argv.insert(argv.end(), {"--", what, where});
  return runTool(argv);
}

base::Result<void> StopMount(const std::string& unit) {
  std::string where = MountPathOfUnit(unit);
  if (!IsMounted(where)) return {};
  return runTool({"umount", "--", where});
}

}  // namespace panel::svcman
