// The frozen copy of a set's trees: laid out in blocks in the order a walk reads them (see
// tree.h), each list's nodes side by side and each action's parts right after its list.

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "internal/tmpl/tree.h"

namespace panel::tmpl::detail {

namespace {

// Big enough for the trees of a few templates, small enough to stay in use as they are laid out.
constexpr size_t kBlockSize = 64 << 10;

}  // namespace

void* Frozen::take(size_t bytes, size_t align) {
  auto padOf = [&] { return (align - reinterpret_cast<uintptr_t>(free) % align) % align; };
  if (!free || padOf() + bytes > left) {
    size_t size = std::max(bytes + align, kBlockSize);
    blocks.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    free = blocks.back().get();
    left = size;
  }
  size_t pad = padOf();
  std::byte* p = free + pad;
  free = p + bytes;
  left -= pad + bytes;
  return p;
}

std::string_view Frozen::text(std::string_view s) {
  if (s.empty()) return {};
  char* p = static_cast<char*>(take(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

struct Frozen::Layout {
  Frozen& f;
  // The frozen copy of each tree being frozen, for the calls to it.
  std::unordered_map<const Tree*, const FrozenTree*> copies;

  // A literal as execution reads it. A text is a view of the parse tree's own, which the set
  // keeps: every thread that runs the set copies the literals it passes to functions, and the
  // count of a shared text is written by all of them.
  const Value* constant(const Value& v) {
    if (!v.IsText()) return &v;
    // A view owns nothing, so the block never needs to destroy it.
    return new (f.take(sizeof(Value), alignof(Value))) Value(Value::ViewOf(v));
  }

  const FrozenPipe* pipe(const Pipe& p) {
    FrozenPipe& out = f.array<FrozenPipe>(1)[0];
    out.line = p.line;
    out.isAssign = p.isAssign;
    std::span<std::string_view> decl = f.array<std::string_view>(p.decl.size());
    for (size_t i = 0; i < decl.size(); ++i) decl[i] = f.text(p.decl[i]);
    out.decl = decl;
    std::span<FrozenCommand> cmds = f.array<FrozenCommand>(p.cmds.size());
    out.cmds = cmds;
    for (size_t i = 0; i < cmds.size(); ++i) {
      const Command& c = p.cmds[i];
      cmds[i].src = c.src;
      std::span<FrozenArg> args = f.array<FrozenArg>(c.args.size());
      cmds[i].args = args;
      for (size_t j = 0; j < args.size(); ++j) {
        const Arg& a = c.args[j];
        FrozenArg& o = args[j];
        o.kind = a.kind;
        o.special = a.special;
        o.name = f.text(a.name);
        o.constant = constant(a.constant);
        o.func = a.func;
        std::span<FrozenField> fields = f.array<FrozenField>(a.fields.size());
        for (size_t k = 0; k < fields.size(); ++k) fields[k].name = f.text(a.fields[k].name);
        o.fields = fields;
        if (a.pipe) o.pipe = pipe(*a.pipe);
      }
    }
    return &out;
  }

  std::span<const FrozenNode> list(const NodeList& l) {
    std::span<FrozenNode> out = f.array<FrozenNode>(l.size());
    for (size_t i = 0; i < out.size(); ++i) node(*l[i], out[i]);
    return out;
  }

  void node(const Node& n, FrozenNode& o) {
    o.kind = n.kind;
    o.dropLast = n.dropLast;
    o.plainText = n.plainText;
    o.line = n.line;
    o.text = f.text(n.text);
    std::span<Escaper> escapers = f.array<Escaper>(n.escapers.size());
    std::copy(n.escapers.begin(), n.escapers.end(), escapers.begin());
    o.escapers = escapers;
    if (n.pipe) o.pipe = pipe(*n.pipe);
    if (n.callee) {
      auto it = copies.find(n.callee);
      o.callee = it == copies.end() ? nullptr : it->second;
    }
    o.list = list(n.list);
    o.elseList = list(n.elseList);
  }
};

std::vector<const FrozenTree*> Frozen::Freeze(const std::vector<const Tree*>& trees) {
  Layout layout{*this, {}};
  std::span<FrozenTree> copies = array<FrozenTree>(trees.size());
  for (size_t i = 0; i < trees.size(); ++i) {
    copies[i].name = text(trees[i]->name);
    copies[i].file = text(trees[i]->file);
    layout.copies.emplace(trees[i], &copies[i]);
  }
  std::vector<const FrozenTree*> out;
  out.reserve(trees.size());
  for (size_t i = 0; i < trees.size(); ++i) {
    copies[i].root = layout.list(trees[i]->root);
    out.push_back(&copies[i]);
  }
  return out;
}

const FrozenNode& Frozen::FreezeNode(const Tree& t, const Node& n, const FrozenTree*& tree) {
  Layout layout{*this, {}};
  FrozenTree& copy = array<FrozenTree>(1)[0];
  copy.name = text(t.name);
  copy.file = text(t.file);
  tree = &copy;
  FrozenNode& out = array<FrozenNode>(1)[0];
  layout.node(n, out);
  return out;
}

}  // namespace panel::tmpl::detail
