// The scan driver: the drive pass over the range, its finishing steps, and
// the later steps of a whole scan.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "platform/memory.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/scan/internal.hpp"
#include "quorlin/scan/rawnames.hpp"

namespace quorlin::scan {

namespace {

constexpr uint64_t kMinBudget = 268'435'456;
constexpr uint64_t kHelperBytes = 33'554'432;

uint64_t budget_of(const ScanOptions& o) {
  if (o.memory_budget != 0) return o.memory_budget;
  auto m = platform::hw_memsize();
  if (!m) return kMinBudget;
  uint64_t b = *m / 4 / 256 * 256;
  return b <= kMinBudget ? kMinBudget : b;
}

bool wants(const std::vector<FsKind>& kinds, std::initializer_list<FsKind> any) {
  if (kinds.empty()) return true;
  for (FsKind k : kinds)
    if (std::find(any.begin(), any.end(), k) != any.end()) return true;
  return false;
}

void take_side_lists(ScanResult& r, ftscan::FtScan& carver) {
  for (auto [start, length] : carver.empty_regions) {
    std::vector<uint8_t> p(16);
    bytes::put_le64(p, 0, start);
    bytes::put_le64(p, 8, length);
    r.records.push_back({0xa01, std::move(p)});
  }
  carver.empty_regions.clear();
  r.raw_candidates.insert(r.raw_candidates.end(), carver.dropped.begin(), carver.dropped.end());
  carver.dropped.clear();
}

void append(std::vector<ScanRecord>& to, std::vector<ScanRecord> from) {
  for (auto& r : from) to.push_back(std::move(r));
}

struct EvidenceHash {
  size_t operator()(const Evidence& e) const { return std::hash<uint64_t>()(e.first) ^ std::hash<std::string>()(e.second); }
};

// Partition-table evidence, the lost-volume search, loose hits, and the
// report of the final volume list.
void finish_candidates(Pass& pass, const EventSink& progress) {
  ScanResult& r = pass.result;
  Candidates& c = pass.candidates;
  drop_held_ext_copies(pass);
  set_aside_foreign_starts(pass);
  drop_moved_starts(pass);
  for (const auto& t : pass.tables)
    for (auto [off, size] : t.parts)
      for (const auto& key : c.order())
        if (key.first == t.position + off) {
          auto* p = c.find(key.first, key.second);
          p->evidence.emplace_back(t.position, kPartitionTable);
          ++p->evidence_count;
        }
  {
    // The search reads the candidates moved out of their map and they go
    // back in the same order, less those it supersedes: on hostile data the
    // candidates are most of what the scan holds, so no copy is made.
    auto list = c.take_all();
    std::vector<uint64_t> offsets;
    for (const auto& f : r.raw_files) offsets.push_back(f.offset);
    auto [found, superseded] = byfiles::find(r.records, list, pass.device->size(), offsets);
    byfiles::grow_to_bitmaps(*pass.device, found);
    byfiles::start_at_fsinfo(*pass.device, found);
    byfiles::start_before_exfat_table(*pass.device, found);
    byfiles::volumes_from_tables(*pass.device, r.records, list, offsets, found);
    std::vector<bool> gone(list.size(), false);
    for (size_t i : superseded)
      if (i < list.size()) gone[i] = true;
    for (size_t i = 0; i < list.size(); ++i)
      if (!gone[i]) c.add(std::move(list[i]));
    list = {};
    for (auto& v : found) c.add(std::move(v));
  }
  // Evidence already held is looked up in one set: a large NTFS volume
  // gives a loose hit per MFT record.
  std::unordered_set<Evidence, EvidenceHash> held;
  for (const auto& key : c.order())
    for (const auto& e : c.find(key.first, key.second)->evidence) held.insert(e);
  std::vector<Evidence> loose;
  for (auto& hit : r.loose_hits) {
    if (held.count(hit)) continue;
    if (auto* p = c.containing(hit.first)) {
      p->evidence.push_back(hit);
      ++p->evidence_count;
      held.insert(std::move(hit));
    } else {
      loose.push_back(std::move(hit));
    }
  }
  r.loose_hits = std::move(loose);
  auto order = c.order();
  r.volumes.reserve(r.volumes.size() + order.size());
  for (const auto& key : order) {
    FoundPartition p = c.take(key);
    progress(event::Volume{p});
    r.volumes.push_back(std::move(p));
  }
}

}  // namespace

// The candidates count twice: the steps after the pass hold a second copy
// of the volumes they become (the extra-file search's list).
uint64_t Pass::memory() {
  const auto& r = result;
  for (; counted < r.records.size(); ++counted) payload_bytes += r.records[counted].payload.capacity();
  uint64_t m = r.records.capacity() * 32 + payload_bytes + r.raw_files.capacity() * 168 + r.loose_hits.size() * 24 +
               ufs_copies.size() * 1376 + ext_copies.size() * 1024;
  return m + fat_dirs.memory() + fat_fats.memory() + mft.memory() + aux.memory() + (hfs ? hfs->memory() : 0) +
         (refs ? refs->memory() : 0) + 2 * candidates.memory();
}

// Threads that read and mark chunks beside the reader thread (ReadAhead):
// the marking costs most of the record hunt on text and other data where
// little matches. At most three, and none on a machine of two cores.
PassThreads pass_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return {cores > 4 ? 3 : cores > 2 ? cores - 2 : 0};
}

ScanResult scan_volumes(io::Device device, const ScanOptions& options, CancelFlag cancel,
                        const EventSink& progress) {
  return scan_volumes(std::move(device), options, std::move(cancel), progress, pass_threads());
}

ScanResult scan_volumes(io::Device device, const ScanOptions& options, CancelFlag cancel, const EventSink& progress,
                        PassThreads threads) {
  ScanResult result;
  const uint64_t size = device->size();
  const uint64_t start = std::min(options.start, size);
  const uint64_t end = std::min(size, start + options.length < start ? UINT64_MAX : start + options.length);
  const uint32_t sector = std::max<uint32_t>(device->sector_size(), 512);
  const uint32_t chunk = std::max(options.chunk_size, sector) / sector * sector;
  result.start = start;
  result.chunk_size = chunk;
  // Each helper keeps a chunk of its own in flight: with large chunks,
  // fewer helpers, so that their buffers stay within 32 MiB.
  threads.helpers = static_cast<unsigned>(std::min<uint64_t>(threads.helpers, kHelperBytes / chunk));
  Pass pass(device, options, result);
  pass.now = filetime_now();
  pass.fat_dirs.now = pass.now;
  pass.sector = sector;
  using K = FsKind;
  if (wants(options.kinds, {K::Hfs, K::HfsPlus, K::Apfs})) {
    pass.hfs.emplace(pass.now);
    pass.apfs.emplace(pass.now);
  }
  if (wants(options.kinds, {K::Ntfs, K::Refs})) pass.refs.emplace(device, pass.now);
  std::optional<ftscan::FtScan> carver;
  std::optional<SideThread> side;
  if (options.carve) carver.emplace(options), side.emplace();
  const uint64_t budget = budget_of(options);

  uint64_t pos = start;
  {
    const ftscan::FtScan* finder = carver && !threads.carver_searches ? &*carver : nullptr;
    ReadAhead reader(device, cancel, start, end, chunk, threads, finder);
    while (pos < end) {
      if (cancel->load()) break;
      const uint64_t len = std::min<uint64_t>(end - pos, chunk);
      auto got = reader.next();
      if (!got) break;
      Chunk& c = *got;
      if (c.bad.size() >= 64 && c.bad.size() * sector >= len) {
        auto first = std::span<uint8_t>(c.buf).first(std::min<size_t>(sector, c.buf.size()));
        if (auto again = device->read_at(pos, first); !again) {
          if (auto text = drive_lost(*device, again.error())) {
            progress(event::DriveLost{std::move(*text)});
            cancel->store(true);
            break;
          }
          // A failed read may have left bytes of its own in the sector:
          // the carver searches this chunk itself.
          c.starts = {};
        } else {
          // The hunt sees the sector read again: what the reader found out
          // about the chunk's first position holds no longer.
          mark_chunk(c, len, threads.mark_all, finder);
        }
      }
      uint8_t cls = c.bad.empty() ? kClassData : kClassUnreadable;
      std::span<const uint8_t> buf(c.buf);
      // The carver reads the chunk on its own thread while the record hunt
      // reads it here; each keeps to its own state, and their finds are
      // taken in over here once both are done, in the same order as ever.
      // The starts in the chunk were found as it was read.
      std::vector<ftscan::Hit> hits;
      if (carver) side->start([&] { hits = carver->scan(pos, buf, len, finder ? &c.starts : nullptr); });
      try {
        if (c.nonzero) cls = hunt(pass, pos, buf, len, cls, c.marks);
      } catch (...) {
        if (carver) {  // the carver still reads the chunk: let it finish first
          try {
            side->wait();
          } catch (...) {
          }
        }
        throw;
      }
      if (carver) {
        side->wait();
        for (const auto& h : hits)
          if (h.start >= pos && h.start - pos < len) cls = with_carved(cls);
        raw_hits(result, std::move(hits), progress);
        take_side_lists(result, *carver);
      }
      reader.recycle(std::move(c.buf));
      result.class_map.push_back(cls);
      result.bytes_scanned += len;
      progress(event::Progress{pos, cls});
      pos += len;
      if (pos < end && pass.memory() > budget) {
        progress(event::MemoryStop{fmt::format(
            "The scan's records reached the memory budget of {} MB at offset {}: the scan stopped there and keeps "
            "everything found so far. Scan the rest of the drive as a new scan starting at that offset.",
            budget / 1'048'576, pos)});
        break;
      }
    }
    reader.stop();
  }

  progress(event::Phase{"Matching volumes, metadata and files"});
  append(result.records, pass.mft.finish(pass.now));
  append(result.records, pass.aux.finish());
  if (pass.hfs) append(result.records, pass.hfs->finish());
  if (pass.apfs) append(result.records, pass.apfs->finish());
  if (pass.refs) append(result.records, pass.refs->finish());
  append(result.records, pass.fat_dirs.finish());
  append(result.records, pass.fat_fats.finish());
  auto payloads = scnmeta::ext_super_records(*device, pass.ext_copies, pass.now, start, pos, chunk);
  for (size_t i = 0; i < payloads.size() && i < pass.ext_copies.size(); ++i) {
    const auto& copy = pass.ext_copies[i];
    const auto& p = payloads[i];
    if (copy.record < result.records.size()) result.records[copy.record].payload = p;
    if (p.size() >= 132) {
      uint64_t a = bytes::le32(p, 120), b = uint64_t(bytes::le32(p, 124)) + bytes::le32(p, 128);
      if (2 * std::min(a, b) > a) result.loose_hits.emplace_back(copy.position, kInodeTables);
    }
  }
  if (carver) {
    raw_hits(result, carver->finish(), progress);
    take_side_lists(result, *carver);
  }
  auto& rc = result.raw_candidates;
  std::sort(rc.begin(), rc.end());
  rc.erase(std::unique(rc.begin(), rc.end()), rc.end());
  std::erase_if(rc, [&](const auto& p) {
    return std::any_of(result.raw_files.begin(), result.raw_files.end(),
                       [&](const RawFile& f) { return f.offset == p.first; });
  });
  final_raw_names(result);
  finish_candidates(pass, progress);
  for (const auto& v : result.volumes) {
    switch (v.recognized.kind) {
      case K::Apfs:
      case K::Ufs1:
      case K::Ufs2:
      case K::Xfs:
      case K::Btrfs:
      case K::Iso9660:
      case K::Unknown: {
        std::optional<uint64_t> copy;
        for (const auto& [at, label] : v.evidence)
          if (label == kSuperblockCopy) {
            copy = at;
            break;
          }
        append(result.records, scnfs::volume_records(device, v.recognized.kind, v.start, v.size, copy));
        break;
      }
      default: break;
    }
  }
  scnufs::ufs_super_stats(*device, result.records, pass.ufs_copies, pass.now, start, pos, chunk);
  scnxfs::xfs_super_stats(*device, result.records, pass.xfs_positions, pass.now, start, pos, chunk);
  if (pos < end) result.resume = std::make_pair(options, end);
  return result;
}

ScanResult scan(io::Device device, const ScanOptions& options, CancelFlag cancel, const EventSink& progress) {
  ScanResult result = scan_volumes(device, options, cancel, progress);
  result.extra_files = extra_files(device, result.volumes, cancel, progress);
  auto names = rawnames::name_raw_files(device, result.volumes, result.raw_files, result.extra_files, cancel, progress);
  rawnames::apply_raw_names(result.raw_files, names);
  auto sources = stray::stray_sources(result.records, result.volumes);
  result.stray_groups = stray::stray_metadata(device, sources, result.raw_files, cancel, progress);
  rawnames::apply_raw_names(result.raw_files,
                            stray::stray_raw_names(result.stray_groups, result.raw_files, device->size()));
  progress(event::Finished{});
  return result;
}

}  // namespace quorlin::scan
