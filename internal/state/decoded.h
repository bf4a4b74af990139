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
//   state::DecodedRecords<model::Site> sites{store, "sites"};
//   std::shared_ptr<const std::vector<model::Site>> all = TRY(sites.All());

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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
    int64_t now = nowNs();
    if (listCurrent(now)) return list;
    TRY(refresh(now));
    return list;
  }

  // As All, in a copy of its own.
  base::Result<std::vector<T>> List() const {
    std::shared_ptr<const std::vector<T>> all = TRY(All());
    return *all;
  }

  // The record names of the kind, sorted, as Store::List, without reading any record.
  base::Result<std::vector<std::string>> Names() const {
    std::shared_ptr<const std::vector<std::string>> all = TRY(SharedNames());
    return *all;
  }

  // As Names, shared with other readers: the same list until the kind's directory changes.
  base::Result<std::shared_ptr<const std::vector<std::string>>> SharedNames() const {
    std::scoped_lock lock(mu);
    int64_t now = nowNs();
    Check c = current();
    if (names && namesSettled && c == namesCheck) return names;
    auto fresh = std::make_shared<const std::vector<std::string>>(TRY(store.List(kind)));
    names = fresh;
    namesCheck = c;
    namesSettled = settled(c.dir, now);
    return fresh;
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

  base::Result<void> refresh(int64_t now) const {
    Check c = current();
    std::vector<std::string> fresh = TRY(store.List(kind));
    bool allSettled = settled(c.dir, now);
    bool changed = !list || list->size() != fresh.size();
    std::map<std::string, Entry, std::less<>> next;
    for (const std::string& n : fresh) {
      auto node = entries.extract(n);
      Entry e = node ? std::move(node.mapped()) : Entry{};
      auto r = update(n, e, now);
      if (!r) {
        entries.clear();
        list.reset();
        return base::Err(r.error());
      }
      changed = changed || *r;
      allSettled = allSettled && e.settled;
      next.emplace(n, std::move(e));
    }
    entries = std::move(next);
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
  mutable std::shared_ptr<const std::vector<std::string>> names;
  mutable Check namesCheck;
  mutable bool namesSettled = false;
};

}  // namespace panel::state
