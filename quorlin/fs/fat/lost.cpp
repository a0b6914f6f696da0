// Lost folders: folders no folder entry reaches any more, found by their
// "." and ".." entries in unclaimed clusters. The three search routines are
// shared with the exFAT reader.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/fat/internal.hpp"

namespace quorlin::fs::fat {

namespace {

constexpr uint64_t kMaxClaimPerRun = 1048576;
constexpr size_t kMaxVisited = 100000;

void claim(const std::vector<Run>& runs, uint64_t cs, PosSet& claimed) {
  for (const auto& [at, len] : runs) {
    uint64_t n = std::min(len / cs, kMaxClaimPerRun);
    for (uint64_t i = 0; i < n; ++i) claimed.insert(at + i * cs);
  }
}

}  // namespace

std::string lost_folder_name(uint32_t cluster) { return fmt::format("$$$Folder{:05}", cluster); }

bool dir_clusters(const Lister& list, FileId start, const std::vector<Run>& runs, uint64_t cluster_size,
                  PosSet& claimed, IdSet& visited, const Cancel& cancel) {
  std::vector<std::pair<FileId, std::vector<Run>>> stack;
  stack.emplace_back(start, runs);
  uint64_t walked = 0;
  while (!stack.empty()) {
    auto [id, own] = std::move(stack.back());
    stack.pop_back();
    claim(own, cluster_size, claimed);
    if (visited.size() >= kMaxVisited || !visited.insert(id).second) continue;
    if (++walked % 64 == 0 && cancel && cancel()) return false;
    for (auto& e : list(id))
      if (e.is_dir) stack.emplace_back(e.id, std::move(e.runs));
  }
  return true;
}

std::vector<uint32_t> lost_dir_clusters(const io::BlockIo& device, uint64_t heap_offset, uint64_t cluster_size,
                                        uint32_t cluster_count, const PosSet& claimed, const Progress& progress,
                                        const std::function<bool(std::span<const uint8_t>, uint32_t)>& test) {
  std::vector<uint32_t> lost;
  if (cluster_size == 0) return lost;
  uint64_t batch = std::max<uint64_t>(1, 1048576 / cluster_size);
  std::vector<uint8_t> buf;
  for (uint64_t h = 0; h < cluster_count; h += batch) {
    if (progress && !progress(h, cluster_count)) break;
    // The clusters that the device holds: a count that claims more (a
    // damaged boot sector, a cut-short image) ends the scan at the device's
    // end instead of failing one batch read after another there.
    const uint64_t start = heap_offset + h * cluster_size;
    if (start >= device.size()) break;
    uint64_t n = std::min<uint64_t>({batch, cluster_count - h, (device.size() - start) / cluster_size});
    if (n == 0) break;
    buf.resize(size_t(n * cluster_size));
    if (!device.read_at(start, buf)) continue;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t at = heap_offset + (h + i) * cluster_size;
      if (claimed.contains(at)) continue;
      uint32_t c = uint32_t(h + i + 2);
      if (test(std::span<const uint8_t>(buf).subspan(size_t(i * cluster_size), size_t(cluster_size)), c))
        lost.push_back(c);
    }
  }
  return lost;
}

std::optional<std::vector<uint32_t>> top_lost(const Lister& list, const std::vector<uint32_t>& lost,
                                              uint64_t cluster_size,
                                              const std::function<std::pair<FileId, std::vector<Run>>(uint32_t)>& folder,
                                              const std::function<uint64_t(uint32_t)>& position, const Cancel& cancel) {
  PosSet covered;
  IdSet visited;
  for (size_t i = 0; i < lost.size(); ++i) {
    if (i % 64 == 63 && cancel && cancel()) return std::nullopt;
    auto [id, runs] = folder(lost[i]);
    PosSet reached;
    if (!dir_clusters(list, id, runs, cluster_size, reached, visited, cancel)) return std::nullopt;
    reached.erase(position(lost[i]));
    covered.insert(reached.begin(), reached.end());
  }
  std::vector<uint32_t> top;
  for (uint32_t c : lost)
    if (!covered.contains(position(c))) top.push_back(c);
  return top;
}

std::vector<FileEntry> FatFs::orphans(const Progress& progress) {
  uint64_t cs = bpb_.cluster_size();
  uint64_t total = bpb_.cluster_count;
  Lister lister = [this](FileId id) {
    auto l = list_with(id, false);
    return l ? std::move(*l) : std::vector<FileEntry>{};
  };
  auto ask = [&](uint64_t done) { return [&progress, done, total] { return progress && !progress(done, total); }; };
  PosSet claimed;
  IdSet visited;
  if (!dir_clusters(lister, 0, root_runs(), cs, claimed, visited, ask(0))) return {};
  bool fat32 = bpb_.fat_bits == 32;
  auto test = [fat32](std::span<const uint8_t> b, uint32_t c) {
    if (b.size() < 64) return false;
    if (std::memcmp(b.data(), ".          ", 11) != 0 || !(b[11] & 0x10)) return false;
    if (std::memcmp(b.data() + 32, "..         ", 11) != 0 || !(b[43] & 0x10)) return false;
    uint32_t first = bytes::le16(b, 26) | (fat32 ? uint32_t(bytes::le16(b, 20)) << 16 : 0);
    return first == c;
  };
  auto lost = lost_dir_clusters(*io_, bpb_.data_offset, cs, bpb_.cluster_count, claimed, progress, test);
  auto top = top_lost(
      lister, lost, cs, [this](uint32_t c) { return std::pair{FileId(position(c)), extents(c, 0, true)}; },
      [this](uint32_t c) { return position(c); }, ask(total));
  if (!top) return {};
  std::vector<FileEntry> out;
  for (uint32_t c : *top) {
    auto dot = io_->read_vec(position(c), 32);
    if (!dot) continue;
    FileEntry e;
    e.name = lost_folder_name(c);
    e.runs = extents(c, 0, true);
    if (auto t = dos_local(bytes::le16(*dot, 16), bytes::le16(*dot, 14), (*dot)[13])) e.created = local_to_system(*t);
    if (auto t = dos_local(bytes::le16(*dot, 24), bytes::le16(*dot, 22), 0)) e.modified = local_to_system(*t);
    e.id = position(c);
    e.parent = kLostFolders;
    e.attributes = (*dot)[11];
    e.is_dir = true;
    e.deleted = true;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quorlin::fs::fat
