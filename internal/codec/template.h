#pragma once
// Records as template values, straight from their field lists, with no tree in between: the
// same values as TemplateData's JSON (json.h) turned into template values, that is keyed by
// field name, times as RFC 3339 text, an empty optional as null, integers as 64-bit, maps with
// integer keys keyed by their decimal text.
//
//   page.Body = codec::TemplateValue(buildView(...));  // a temporary's strings are moved
//
// Where the names of a record type fall in a map is worked out once per type, at its first
// record: the fields of every record after it go straight to their places.

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/codec/codec.h"
#include "internal/tmpl/tmpl.h"

namespace panel::codec {

namespace template_detail {

using tmpl::List;
using tmpl::Map;
using tmpl::Value;
using detail::IsMap;
using detail::IsOptional;
using detail::IsVector;

// m itself when moving, else a reference to it that copies.
template <bool kMove, class M>
decltype(auto) pass(M& m) {
  if constexpr (kMove)
    return std::move(m);
  else
    return static_cast<const M&>(m);
}

template <bool kMove, class M>
Value valueOf(M& m);

// The names of a record type in the order its field list gives them, and where each goes in
// a map of them (in the byte order of the names).
struct Layout {
  std::vector<std::string> names;
  std::vector<size_t> slot;
};

struct NameCollector {
  std::vector<std::string>& names;
  template <class M>
  void operator()(std::string_view name, M&, std::string_view = {}, Opt = {}) {
    names.emplace_back(name);
  }
};

template <class T>
Layout layoutOf(T& record) {
  Layout l;
  NameCollector collect{l.names};
  record.fields(collect);
  std::vector<size_t> order(l.names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return tmpl::KeyLess()(l.names[a], l.names[b]); });
  l.slot.resize(order.size());
  for (size_t at = 0; at < order.size(); ++at) l.slot[order[at]] = at;
  return l;
}

// Puts each field where the layout says. A list that turns out other than the layout's (a
// field list that depends on the record's contents) ends in list order in `own`, for Map to
// sort: what was placed before the difference showed moves there first.
template <bool kMove>
struct Placer {
  const Layout& layout;
  std::vector<Map::value_type>& entries;
  std::vector<Map::value_type> own = {};
  size_t next = 0;
  bool fits = true;

  template <class M>
  void operator()(std::string_view name, M& member, std::string_view = {}, Opt = {}) {
    size_t i = next++;
    if (fits && (i >= layout.names.size() || layout.names[i] != name)) leave(i);
    Value v = valueOf<kMove>(member);
    if (fits) {
      entries[layout.slot[i]] = {std::string(name), std::move(v)};
    } else {
      own.emplace_back(std::string(name), std::move(v));
    }
  }

  // Gives up the layout, keeping the first placed entries.
  void leave(size_t placed) {
    fits = false;
    own.reserve(placed + 1);
    for (size_t j = 0; j < placed; ++j) own.push_back(std::move(entries[layout.slot[j]]));
  }
};

template <bool kMove, class T>
Value recordValue(T& record) {
  static const Layout layout = layoutOf(record);
  std::vector<Map::value_type> entries(layout.names.size());
  Placer<kMove> place{layout, entries};
  record.fields(place);
  if (place.fits && place.next == layout.names.size()) return Map(std::move(entries));
  if (place.fits) place.leave(place.next);
  return Map(std::move(place.own));
}

template <bool kMove, class M>
Value valueOf(M& m) {
  if constexpr (std::is_same_v<M, bool>) {
    return m;
  } else if constexpr (std::is_integral_v<M>) {
    return static_cast<int64_t>(m);
  } else if constexpr (std::is_floating_point_v<M>) {
    return static_cast<double>(m);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return Value(std::string(pass<kMove>(m)));
  } else if constexpr (std::is_same_v<M, base::Time>) {
    return m.RFC3339Nano();
  } else if constexpr (IsOptional<M>::value) {
    if (!m) return nullptr;
    return valueOf<kMove>(*m);
  } else if constexpr (IsVector<M>::value) {
    List l;
    l.reserve(m.size());
    for (auto& e : m) l.push_back(valueOf<kMove>(e));
    return l;
  } else if constexpr (IsMap<M>::value) {
    std::vector<Map::value_type> entries;
    entries.reserve(m.size());
    for (auto& [k, e] : m) {
      if constexpr (std::is_integral_v<typename M::key_type>) {
        entries.emplace_back(std::to_string(k), valueOf<kMove>(e));
      } else {
        entries.emplace_back(std::string(k), valueOf<kMove>(e));
      }
    }
    return Map(std::move(entries));
  } else {
    static_assert(Record<M>, "codec::TemplateValue: unsupported member type");
    return recordValue<kMove>(m);
  }
}

}  // namespace template_detail

template <class T>
tmpl::Value TemplateValue(T&& record) {
  using R = std::remove_cvref_t<T>;
  constexpr bool kMove = std::is_rvalue_reference_v<T&&> && !std::is_const_v<std::remove_reference_t<T>>;
  // Field lists are written as non-const members; the walk only reads unless it may move.
  return template_detail::valueOf<kMove>(const_cast<R&>(static_cast<const R&>(record)));
}

}  // namespace panel::codec
