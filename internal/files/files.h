#pragma once
// The file manager's operations on a file root: an account's home (or its whole cage, writable
// only in the home) or a site's document root. The panel runs as root, and the account owns the
// tree and may swap a folder for a link at any moment, so a checked path is never trusted:
// every operation walks from the root's open directory handle with openat2 (RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS, so no step, link or ".." leaves the root), never follows a link in the
// last element, and runs with the owner's filesystem ids on the calling thread, so the kernel
// itself refuses what the owner could not do. What it creates therefore belongs to the owner.
//
//   auto tree = TRY(files::Tree::Open({.Dir = home, .Writable = home, .UID = 1001, .GID = 1001}));
//   auto listing = TRY(tree.Scan("www", {.Search = "shop"}));
//   std::vector<files::Entry> page = listing.Slice(0, 50);
//   TRY(tree.Op("mkdir", "www", {.Name = "shop"}));

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/files/folder_watch.h"
#include "internal/system/dirfd.h"

namespace panel::files {

inline constexpr std::string_view kOutside = "path outside the site";
inline constexpr std::string_view kReadOnly =
    "read-only: you can only change files inside your home directory";
inline constexpr std::string_view kNotAFile = "not a file";
inline constexpr std::string_view kNameRequired = "name required";
// The largest file the editor opens.
inline constexpr int64_t kEditLimit = 2 << 20;

// The owner's filesystem ids on this thread while it lives (nothing for negative ids): the
// kernel checks every access as the owner's and drops root's file capabilities meanwhile, so
// root works inside a tree an account owns with exactly the account's rights. CAP_SYS_RESOURCE,
// which the kernel leaves and which would let root's writes pass the owner's disk quota (and
// use the blocks kept for root), is lowered on the thread meanwhile too. Inside another of the
// same ids it changes nothing, so that work made of several steps changes ids once.
class AsOwner {
 public:
  AsOwner(int64_t uid, int64_t gid);
  ~AsOwner();
  AsOwner(const AsOwner&) = delete;
  AsOwner& operator=(const AsOwner&) = delete;

 private:
  bool active;
  bool resourceLowered = false;
  int prevUID = 0, prevGID = 0;
  int64_t outerUID = -1, outerGID = -1;  // the ids of the AsOwner this one is inside
};

// A file root: every path is relative to Dir; changes are allowed only inside Writable (Dir or
// a folder below it); UID and GID own what is made.
struct Root {
  std::string Dir;
  std::string Writable;
  int64_t UID = -1, GID = -1;
};

// One listing entry; a link is never a folder, and its size is the link's own.
struct Entry {
  std::string Name;
  int64_t Size = 0;
  std::string MTime{};  // local time "YYYY-MM-DD HH:MM"; empty when unknown
  bool Dir = false;
};

// The order of a listing: folders first, then by Sort (ties and Name by the name without regard
// to case, digit runs by their value, the name's bytes last); Desc reverses all but the folders'
// lead.
enum class ListSort { Name, Size, MTime };
struct ListOrder {
  std::string Search{};  // the entries whose names hold it in any ASCII case; empty: all
  ListSort Sort = ListSort::Name;
  bool Desc = false;
};

// A folder's entries as a Scan found and ordered them. Only the names and kinds are read for the
// name order, so that a folder of many thousands costs one pass of the directory, and that pass
// is kept for the folder's next listings while the folder's own stamp says that no entry came,
// went or was renamed since. The entries are put in order only as far as a slice reaches, so
// that its first page sorts no more than it shows. Each entry's details are read when a slice
// (or an order by them) asks for them, as the owner, through the folder's handle (the name is a
// single element and a link in it is never followed), and kept for the next listings while the
// folder's watch says they stand (folder_watch.h). A listing is one request's: its slices are
// not to be taken from two threads at once.
class Listing {
 public:
  // The cleaned path relative to the root.
  const std::string& rel() const { return relPath; }
  // The entries the search found, and all the folder holds.
  size_t size() const;
  size_t total() const;
  // The found entries [from, to) in order, each with its size and time.
  std::vector<Entry> Slice(size_t from, size_t to) const;

  // One pass of a folder: its names, kinds and sort keys, shared by the listings of the folder.
  struct Read;

 private:
  friend class Tree;
  // An item's place in the order: the start of its key, for the comparisons that it settles.
  struct Ranked {
    std::pair<uint64_t, uint64_t> prefix;
    uint32_t index;
    bool dir;
  };
  // Negative, zero or positive as a comes before, with or after b by name.
  int byName(const Ranked& a, const Ranked& b) const;
  bool before(const Ranked& a, const Ranked& b) const;
  // Puts the first n of ranked in order.
  void orderUpTo(size_t n) const;
  // The item at place i of the order.
  uint32_t itemAt(size_t i) const;
  // Sets the slots' details: kept ones where they stand, the others read as the owner (and kept
  // where they may be). Leaves in slots what was not kept.
  void readDetails(std::vector<FolderWatch::Slot>& slots) const;

  system::Fd folder;
  uint64_t folderDev = 0;
  std::optional<FolderWatch::Ticket> ticket;  // none: nothing kept is asked for or kept
  int64_t uid = -1, gid = -1;
  std::string relPath;
  std::shared_ptr<const Read> read;
  // By item, read for the orders that need them; else empty.
  mutable std::vector<EntryDetail> details;
  ListSort sortBy = ListSort::Name;
  bool desc = false;
  mutable std::vector<Ranked> ranked;  // the found items, in order up to ordered
  // Whether the order is the read's kept name order itself (every item, nothing in ranked).
  bool inKeptOrder = false;
  mutable size_t ordered = 0;
};

// A safe single name from what a client sent: trimmed, its last path element; empty for ".",
// "..", a name holding "/" or "\", or nothing.
std::string keepFileName(std::string_view name);
// rel cleaned as "/"+rel, without the leading slash: "" for the root, ".." never climbs.
std::string cleanRel(std::string_view rel);

// The fields an operation needs besides its path.
struct OpArgs {
  std::string Name{};     // mkdir, newfile, rename
  std::string Dest{};     // copy, move: a folder relative to the root
  std::string Content{};  // save
};

// Reads up to n bytes into buf; 0 at the end.
using Source = std::function<base::Result<size_t>(char* buf, size_t n)>;

class Tree {
 public:
  static base::Result<Tree> Open(const Root& root);

  // The folder at path, its entries found and ordered as order says; an unreadable folder is
  // empty, a path that leaves the root is kOutside. Sorting by size or time reads every entry's
  // details; the name order reads none.
  base::Result<Listing> Scan(std::string_view path, const ListOrder& order = {}) const;
  // The regular file at path, open for reading (links inside the root followed).
  base::Result<system::Fd> OpenFile(std::string_view path) const;
  // mkdir, newfile, rename, delete, save, copy, move on path.
  base::Result<void> Op(std::string_view op, std::string_view path, const OpArgs& args) const;
  // Stores a file of that name (after keepFileName) in the folder path; an existing entry of the
  // name is replaced only when it is a regular file. An empty name stores nothing. The writes
  // are the owner's, within its disk quota; a file that body or the disk fails partway is
  // removed.
  base::Result<void> Store(std::string_view path, std::string_view name, const Source& body) const;

  // For copies from elsewhere (the FTP connector's pulls): the folder path and its missing
  // parents made with mode 0755 inside the writable root; its last element must be a real
  // folder, never a link.
  base::Result<void> MakeFolders(std::string_view path) const;
  // The entry name of the folder path, created (0644) or truncated for writing: only a regular
  // file is replaced, never through a link.
  base::Result<system::Fd> CreateFile(std::string_view path, std::string_view name) const;
  // The entry at path open for reading (links inside the root followed) and whether it is a
  // folder; kNotAFile for anything but a regular file or a folder.
  base::Result<std::pair<system::Fd, bool>> OpenEntry(std::string_view path) const;

  const Root& root() const { return r; }

 private:
  Tree(Root r, system::Fd dir, system::Fd writable, std::string writableRel)
      : r(std::move(r)),
        dir(std::move(dir)),
        writable(std::move(writable)),
        writableRel(std::move(writableRel)) {}

  // The writable folder's handle.
  int writableFd() const { return writable.ok() ? writable.get() : dir.get(); }
  // path relative to the writable folder, or kReadOnly.
  base::Result<std::string> writeRel(std::string_view path) const;
  // The folder path open, and its entry name (a safe name) created or truncated in it.
  base::Result<std::pair<system::Fd, system::Fd>> createIn(std::string_view path,
                                                           std::string_view name) const;

  Root r;
  system::Fd dir, writable;  // writable: none when it is dir
  std::string writableRel;   // Writable relative to Dir ("" when they are the same)
};

}  // namespace panel::files
