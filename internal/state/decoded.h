#pragma once
// Decoded records of one kind, kept in memory while their files are unchanged.
//
// Decoding a record costs far more than reading it, and the lists of every site or account are
// read on most pages and at every web apply. A list is answered from memory while the store has
// made no write of the kind and the kind directory's stamp is what it was: a record replaced,
// added or removed by this store or by any other writer that renames its files into place (as
// every store does) changes that stamp. Only then is each record file's stamp looked at, and a
// record whose file changed is read again (and decoded again when its text changed). Every
// record's stamp is also looked at once `recheck` has passed, so that an edit in place by hand,
// which leaves the directory as it was, is seen within that time.
//
// File times tick coarsely: a file changed within `settle` of a check may change again without
// its times moving, so until it has settled its text is read and compared on every read.
//
// A record that cannot be read or decoded fails All, which a caller that would save over the
// list needs; a caller that only shows or counts what there is asks Readable, which leaves such
// a record out and keeps the others' copies.
//
//   state::DecodedRecords<model::Site> sites{store, "sites"};
//   std::shared_ptr<const std::vector<model::Site>> all = TRY(sites.All());

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/state/state.h"

namespace panel::state {

struct DecodedOptions {
  std::chrono::nanoseconds settle = std::chrono::seconds(1);
  std::chrono::nanoseconds recheck = std::chrono::seconds(2);
};

template <codec::Record T>
class DecodedRecords {
 public:
  DecodedRecords(const Store& store, std::string kind, DecodedOptions opt = {})
      : store(store), kind(std::move(kind)), opt(opt) {}

  // As Load.
  base::Result<T> Get(std::string_view name) const {
    std::scoped_lock lock(mu);
    int64_t now = nowNs();
    if (listCurrent(now)) {
      if (auto it = entries.find(name); it != entries.end()) return *it->second.record;
    }
    auto it = entries.find(name);
    Entry e = it != entries.end() ? it->second : Entry{};
    auto changed = update(name, e, now);
    if (!changed) {
      if (it != entries.end() && base::IsNotExist(changed.error())) {
        entries.erase(it);
        list.reset();
      }
      return base::Err(changed.error());
    }
    if (*changed) list.reset();
    T rec = *e.record;
    entries.insert_or_assign(std::string(name), std::move(e));
    return rec;
  }

  // Every record of the kind, sorted by name, shared with other readers; one unreadable record
  // fails the whole list.
  base::Result<std::shared_ptr<const std::vector<T>>> All() const {
    std::scoped_lock lock(mu);
    TRY(upToDate(nowNs()));
    if (firstBad) return base::Err(*firstBad);
    return list;
  }

  // As All, leaving out the records that cannot be read or decoded; fails only when the kind
  // cannot be listed.
  base::Result<std::shared_ptr<const std::vector<T>>> Readable() const {
    std::scoped_lock lock(mu);
    TRY(upToDate(nowNs()));
    return list;
  }

  // As All, in a copy of its own.
  base::Result<std::vector<T>> List() const {
    std::shared_ptr<const std::vector<T>> all = TRY(All());
    return *all;
  }

  // The record names of the kind, sorted, as Store::List, without reading any record.
  base::Result<std::vector<std::string>> Names() const { return *TRY(SharedNames()); }
  // As Names, shared with other readers rather than copied: a view that shows a page of a long
  // kind needs its number and a few of its names.
  base::Result<std::shared_ptr<const std::vector<std::string>>> SharedNames() const {
    std::scoped_lock lock(mu);
    int64_t now = nowNs();
    Check c = current();
    if (names && namesSettled && c == namesCheck) return names;
    names = std::make_shared<const std::vector<std::string>>(TRY(store.List(kind)));
    namesCheck = c;
    namesSettled = settled(c.dir, now);
    return names;
  }

 private:
  struct Entry {
    Store::FileStamp stamp;
    bool settled = false;
    std::string text;
    std::shared_ptr<const T> record;
  };
  // What says whether the kind may have changed.
  struct Check {
    uint64_t writes = 0;
    Store::FileStamp dir;
    bool operator==(const Check&) const = default;
  };

  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool settled(const Store::FileStamp& s, int64_t now) const {
    return s.ChangedNs() + opt.settle.count() < now;
  }
  // The store's count is read before the directory, so that a write that ends between the two
  // leaves a count that the next reader finds changed.
  Check current() const { return {.writes = store.Writes(kind), .dir = store.KindStamp(kind)}; }
  bool listCurrent(int64_t now) const {
    return list && listSettled && now - listChecked < opt.recheck.count() && current() == listCheck;
  }

  // Brings e up to date with its record file; true when the record changed. On failure e is
  // left as it was.
  base::Result<bool> update(std::string_view name, Entry& e, int64_t now) const {
    Store::FileStamp st = store.RecordStamp(kind, name);
    if (st.missing) return base::Err(store.MissingRecord(kind, name));
    if (e.record && e.settled && st == e.stamp) return false;
    std::string text = TRY(store.LoadText(kind, name));
    if (e.record && text == e.text) {
      e.stamp = st;
      e.settled = settled(st, now);
      return false;
    }
    T rec{};
    TRY(codec::DecodeTOML(text, rec));
    e = Entry{.stamp = st,
              .settled = settled(st, now),
              .text = std::move(text),
              .record = std::make_shared<const T>(std::move(rec))};
    return true;
  }

  // The list brought up to date unless it is current.
  base::Result<void> upToDate(int64_t now) const {
    if (listCurrent(now)) return {};
    return refresh(now);
  }

  // Reads the kind again. A record that fails is left out of the list (the first one's failure
  // kept for All); its file is read again at the next refresh, which comes once its directory
  // or recheck says so, as for any other record.
  base::Result<void> refresh(int64_t now) const {
    Check c = current();
    auto fresh = store.List(kind);
    if (!fresh) {
      entries.clear();
      list.reset();
      firstBad.reset();
      return base::Err(fresh.error());
    }
    bool allSettled = settled(c.dir, now);
    std::optional<base::Error> failed;
    bool changed = !list;
    std::map<std::string, Entry, std::less<>> next;
    for (const std::string& n : *fresh) {
      auto node = entries.extract(n);
      Entry e = node ? std::move(node.mapped()) : Entry{};
      auto r = update(n, e, now);
      if (!r) {
        if (!failed) failed = r.error();
        continue;
      }
      changed = changed || *r;
      allSettled = allSettled && e.settled;
      next.emplace(n, std::move(e));
    }
    // A record removed, or read before and failing now, changes the list too.
    changed = changed || list->size() != next.size();
    entries = std::move(next);
    firstBad = std::move(failed);
    if (changed) {
      auto all = std::make_shared<std::vector<T>>();
      all->reserve(entries.size());
      for (const auto& [n, e] : entries) all->push_back(*e.record);
      list = std::move(all);
    }
    listCheck = c;
    listChecked = now;
    listSettled = allSettled;
    return {};
  }

  const Store& store;
  std::string kind;
  DecodedOptions opt;
  mutable std::mutex mu;  // guards everything below
  mutable std::map<std::string, Entry, std::less<>> entries;
  mutable std::shared_ptr<const std::vector<T>> list;  // null: build again
  mutable Check listCheck;
  mutable int64_t listChecked = 0;
  mutable bool listSettled = false;
  mutable std::optional<base::Error> firstBad;  // of the records left out of list
  mutable std::shared_ptr<const std::vector<std::string>> names;  // null: not listed yet
  mutable Check namesCheck;
  mutable bool namesSettled = false;
};

}  // namespace panel::state
