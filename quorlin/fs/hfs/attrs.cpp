// Extended attributes from the attributes B-tree, with the records of
// deleted files as a fallback for deleted entries.
#include <algorithm>

#include "quorlin/fs/hfs/internal.hpp"

namespace quorlin::fs::hfs {

namespace {

constexpr uint64_t kMaxValue = 67108864;  // 64 MiB

}  // namespace

std::vector<std::pair<std::string, AttrVal>> Hfs::attr_recs(uint32_t id) const {
  std::vector<std::pair<std::string, AttrVal>> out;
  if (!attributes) return out;
  attributes->walk(*io_, true, id, 4, [&](Bytes r) {
    if (auto a = parse_attr(r)) out.emplace_back(std::move(a->name), std::move(a->value));
  });
  return out;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> Hfs::attr_values(uint32_t id, bool is_deleted) {
  auto recs = attr_recs(id);
  if (is_deleted && recs.empty()) {
    const Deleted& del = deleted();
    if (auto it = del.attrs.find(id); it != del.attrs.end()) recs = it->second;
  }
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  for (const auto& [name, value] : recs) {
    if (const auto* in = std::get_if<AttrInline>(&value)) {
      out.emplace_back(name, in->bytes);
      continue;
    }
    const auto* raw = std::get_if<RawFork>(&value);
    if (!raw) continue;
    OverflowMap more;
    auto& list = more[{0, 0}];
    for (const auto& [other, v] : recs)
      if (const auto* x = std::get_if<AttrExtents>(&v); x && other == name) list.emplace_back(x->start, x->extents);
    const OverflowMap* maps[] = {&more};
    Fork f = mk_fork(base, block_size_, maps, 0, 0, *raw);
    uint64_t len = std::min({f.size, io_->size(), kMaxValue});
    std::vector<uint8_t> bytes(size_t(len), 0);
    if (!fork_read(*io_, f, 0, bytes)) continue;
    out.emplace_back(name, std::move(bytes));
  }
  return out;
}

}  // namespace quorlin::fs::hfs
