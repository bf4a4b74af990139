#pragma once
// Records as template values, read in place: the record (or the list of them) is kept as it is
// and a template reads each field from the member itself when it names it, with no map built
// per record. To templates it is what TemplateData's JSON (json.h) gives: keyed by field name,
// times as RFC 3339 text, an empty optional as null, integers as 64-bit, maps with integer keys
// keyed by their decimal text.
//
//   page.Body = codec::TemplateValue(buildView(...));    // moved into the value, not copied
//   add("Sites", codec::TemplateValue(std::move(rows)));  // a list of records
//   page.Body = codec::TemplateValueWith(std::move(view), {{"Step", step}});  // and more
//
// Where each name of a record type lies is worked out once per type, at its first record. A
// record whose field list names other members than that first one's (a list that depends on
// the record's contents) gets a map of its own fields instead.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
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

using detail::IsMap;
using detail::IsOptional;
using detail::IsVector;
using tmpl::List;
using tmpl::Map;
using tmpl::RecordType;
using tmpl::Value;

template <class M>
Value view(const M& m);

template <class M>
Value readMember(const void* member) {
  return view(*static_cast<const M*>(member));
}

template <class M>
size_t offsetIn(const void* record, const M& member) {
  return static_cast<size_t>(reinterpret_cast<const char*>(&member) -
                             static_cast<const char*>(record));
}

// A record type as templates read it, with where its members lie in the order its field list
// names them.
struct Layout {
  RecordType type;
  std::vector<size_t> listed;
};

struct LayoutCollector {
  const void* record;
  Layout& layout;
  template <class M>
  void operator()(std::string_view name, M& member, std::string_view = {}, Opt = {}) {
    size_t offset = offsetIn(record, member);
    layout.type.fields.push_back({std::string(name), offset, &readMember<M>});
    layout.listed.push_back(offset);
  }
};

// Whether a record's field list names the members the layout's did.
struct LayoutCheck {
  const void* record;
  const std::vector<size_t>& listed;
  size_t next = 0;
  bool same = true;
  template <class M>
  void operator()(std::string_view, M& member, std::string_view = {}, Opt = {}) {
    size_t i = next++;
    same = same && i < listed.size() && listed[i] == offsetIn(record, member);
  }
};

// Field lists are non-const members; the walks of this file only read.
template <class T, class V>
void walkFields(const T& record, V& visit) {
  const_cast<T&>(record).fields(visit);
}

template <class T>
const Layout& layoutOf(const T& record) {
  static const Layout layout = [&] {
    Layout l;
    LayoutCollector collect{&record, l};
    walkFields(record, collect);
    auto before = [](const RecordType::Field& a, const RecordType::Field& b) {
      return tmpl::KeyLess()(a.name, b.name);
    };
    std::stable_sort(l.type.fields.begin(), l.type.fields.end(), before);
    auto same = [](const RecordType::Field& a, const RecordType::Field& b) {
      return a.name == b.name;
    };
    l.type.fields.erase(std::unique(l.type.fields.begin(), l.type.fields.end(), same),
                        l.type.fields.end());
    return l;
  }();
  return layout;
}

template <class T>
bool fitsLayout(const T& record, const Layout& layout) {
  LayoutCheck check{&record, layout.listed};
  walkFields(record, check);
  return check.same && check.next == layout.listed.size();
}

struct MapCollector {
  std::vector<Map::value_type>& entries;
  template <class M>
  void operator()(std::string_view name, M& member, std::string_view = {}, Opt = {}) {
    entries.emplace_back(std::string(name), view(member));
  }
};

// The fields of a record that does not fit its type's layout, pointing into it.
template <class T>
Map fieldMap(const T& record) {
  std::vector<Map::value_type> entries;
  MapCollector collect{entries};
  walkFields(record, collect);
  return Map(std::move(entries));
}

// A record that some other value owns, pointed at without a share of it.
template <class T>
Value recordIn(const T& record) {
  const Layout& layout = layoutOf(record);
  if (!fitsLayout(record, layout)) return fieldMap(record);
  return Value::Record(layout.type,
                       std::shared_ptr<const void>(std::shared_ptr<const void>(), &record));
}

// The value of a member, its texts and records pointing into it.
template <class M>
Value view(const M& m) {
  if constexpr (std::is_same_v<M, bool>) {
    return m;
  } else if constexpr (std::is_integral_v<M>) {
    return static_cast<int64_t>(m);
  } else if constexpr (std::is_floating_point_v<M>) {
    return static_cast<double>(m);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return Value::View(m);
  } else if constexpr (std::is_same_v<M, base::Time>) {
    return m.RFC3339Nano();
  } else if constexpr (IsOptional<M>::value) {
    if (!m) return nullptr;
    return view(*m);
  } else if constexpr (IsVector<M>::value) {
    List l;
    l.reserve(m.size());
    for (const auto& e : m) l.push_back(view(e));
    return l;
  } else if constexpr (IsMap<M>::value) {
    std::vector<Map::value_type> entries;
    entries.reserve(m.size());
    for (const auto& [k, e] : m) {
      if constexpr (std::is_integral_v<typename M::key_type>) {
        entries.emplace_back(std::to_string(k), view(e));
      } else {
        entries.emplace_back(std::string(k), view(e));
      }
    }
    return Map(std::move(entries));
  } else {
    static_assert(Record<M>, "codec::TemplateValue: unsupported member type");
    return recordIn(m);
  }
}

// The fields of a record of type with the entries of more among them, in the order of their
// names (an entry of more before a field of its name, which it then stands for): the map finds
// them in order, where a view's fields in the order they are listed would each be moved to
// their place.
inline std::vector<Map::value_type> inNameOrder(const RecordType& type, const void* record,
                                                std::vector<Map::value_type> more) {
  auto before = [](const Map::value_type& a, const Map::value_type& b) {
    return tmpl::KeyLess()(a.first, b.first);
  };
  std::stable_sort(more.begin(), more.end(), before);
  std::vector<Map::value_type> out;
  out.reserve(type.fields.size() + more.size());
  auto m = more.begin();
  for (const RecordType::Field& f : type.fields) {
    for (; m != more.end() && !tmpl::KeyLess()(f.name, m->first); ++m) out.push_back(std::move(*m));
    out.emplace_back(f.name, RecordType::Read(f, record));
  }
  out.insert(out.end(), std::make_move_iterator(m), std::make_move_iterator(more.end()));
  return out;
}

// What a value keeps, and the value of it that points into it.
template <class T, class V>
struct Held {
  T data;
  V value;
};

}  // namespace template_detail

// The map of a record's fields as TemplateValue gives them, kept as it keeps the record, with
// more entries beside them (of names the record's fields do not take): what a page adds to its
// view's fields.
template <class T>
requires Record<std::remove_cvref_t<T>> tmpl::Value TemplateValueWith(
    T&& record, std::vector<tmpl::Map::value_type> more) {
  using R = std::remove_cvref_t<T>;
  using namespace template_detail;
  auto mapped = std::make_shared<Held<R, Map>>(Held<R, Map>{std::forward<T>(record), {}});
  const Layout& layout = layoutOf(mapped->data);
  if (fitsLayout(mapped->data, layout)) {
    mapped->value = Map(inNameOrder(layout.type, &mapped->data, std::move(more)));
  } else {
    MapCollector collect{more};
    walkFields(mapped->data, collect);
    mapped->value = Map(std::move(more));
  }
  return Value(std::shared_ptr<const Map>(mapped, &mapped->value));
}

// The value of a record or of a list of records, which it keeps (moved in from a temporary,
// else copied). A row taken out of the list lasts as long as the list does.
template <class T>
tmpl::Value TemplateValue(T&& records) {
  using R = std::remove_cvref_t<T>;
  using namespace template_detail;
  if constexpr (Record<R>) {
    const Layout& layout = layoutOf(records);
    if (fitsLayout(records, layout))
      return Value::Record(layout.type, std::make_shared<const R>(std::forward<T>(records)));
    return TemplateValueWith(std::forward<T>(records), {});
  } else {
    static_assert(IsVector<R>::value && Record<typename R::value_type>,
                  "codec::TemplateValue: a record or a list of records");
    auto held = std::make_shared<Held<R, List>>(Held<R, List>{std::forward<T>(records), {}});
    held->value.reserve(held->data.size());
    for (const auto& row : held->data) held->value.push_back(recordIn(row));
    return Value(std::shared_ptr<const List>(held, &held->value));
  }
}

}  // namespace panel::codec
