#pragma once
// Decoded records of one kind, kept with the text they came from.
//
// Decoding a record costs far more than reading it, and the lists of every site or account are
// read on most pages and at every web apply. Each read still loads the record's text, so a record
// changed by anyone (this process, another one, a restore) is simply decoded again; a record
// whose text is unchanged is copied from the last decoding.
//
//   state::DecodedRecords<model::Site> sites{store, "sites"};
//   std::vector<model::Site> all = TRY(sites.List());

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/state/state.h"

namespace panel::state {

template <codec::Record T>
class DecodedRecords {
 public:
  DecodedRecords(const Store& store, std::string kind) : store(store), kind(std::move(kind)) {}

  // As Load.
  base::Result<T> Get(std::string_view name) const {
    std::string text = TRY(store.LoadText(kind, name));
    {
      std::scoped_lock lock(mu);
      if (auto it = decoded.find(name); it != decoded.end() && it->second.text == text) {
        return it->second.record;
      }
    }
    T rec{};
    TRY(codec::DecodeTOML(text, rec));
    std::scoped_lock lock(mu);
    decoded.insert_or_assign(std::string(name), Entry{std::move(text), rec});
    return rec;
  }

  // Every record of the kind, sorted by name; one unreadable record fails the whole list.
  // Entries of records that are gone are dropped.
  base::Result<std::vector<T>> List() const {
    std::vector<std::string> names = TRY(store.List(kind));
    std::vector<T> out;
    out.reserve(names.size());
    for (const std::string& n : names) out.push_back(TRY(Get(n)));
    std::scoped_lock lock(mu);
    std::erase_if(decoded, [&](const auto& e) {
      return !std::binary_search(names.begin(), names.end(), e.first);
    });
    return out;
  }

 private:
  struct Entry {
    std::string text;
    T record;
  };
  const Store& store;
  std::string kind;
  mutable std::mutex mu;  // guards decoded
  mutable std::map<std::string, Entry, std::less<>> decoded;
};

}  // namespace panel::state
