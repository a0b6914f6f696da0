// A volume's first sectors overwritten by another volume's (a dd of the
// wrong volume, or of one volume over its twin): the boot sector or
// superblock at the start is a copy of the other volume, while the
// backups the volume keeps further in (a FAT32 or exFAT backup boot
// sector, the NTFS one in the last sector, the ext and XFS groups'
// superblock copies) are its own. Both kinds of evidence land on the same
// start, and when the volumes are of one size on the same candidate, which
// the foreign start would then describe. Every such boot sector and
// superblock carries the volume's serial number or UUID: a start whose
// serial none of its backups share, and which another volume found on the
// drive has at its own start, is set aside and the volume is recognised
// through its backups. Repeats of one volume (the copies an ext journal
// logs, a backup of the same boot sector) share the serial and stay as
// they are, and so does a start whose serial was changed without its
// backups (no other volume has it).
#include <algorithm>
#include <array>

#include "quorlin/fs/dispatch.hpp"
#include "quorlin/scan/internal.hpp"
#include "quorlin/scan/lost.hpp"

namespace quorlin::scan {

namespace {

// Where a start of the kind keeps its serial or UUID, from the evidence
// position (the boot sector, or the superblock itself).
struct IdField {
  uint32_t offset = 0, length = 0;
};

std::optional<IdField> id_field(fs::FsKind k) {
  using K = fs::FsKind;
  switch (k) {
    case K::Fat32: return IdField{67, 4};
    case K::ExFat: return IdField{100, 4};
    case K::Ntfs: return IdField{72, 8};
    case K::Ext2:
    case K::Ext3:
    case K::Ext4: return IdField{104, 16};
    case K::Xfs: return IdField{32, 16};
    default: return std::nullopt;
  }
}

bool own_start(const std::string& l) { return l == kBootSector || l == kSuperblock; }
bool backup(const std::string& l) { return l == kBackupBootSector || l == kSuperblockCopy; }

using Id = std::array<uint8_t, 16>;

std::optional<Id> read_id(const io::BlockIo& device, uint64_t at, IdField f) {
  Id id{};
  if (at + f.offset < at || !device.read_at(at + f.offset, std::span(id).first(f.length))) return std::nullopt;
  return id;
}

// The serial at the candidate's first own start.
std::optional<Id> start_id(const io::BlockIo& device, const FoundPartition& p, IdField f) {
  for (const auto& [x, l] : p.evidence)
    if (own_start(l)) return read_id(device, x, f);
  return std::nullopt;
}

// The serial of the candidate's start when its backups disown it: every
// start read shows that one serial, at least one backup was read, and
// none shows it.
std::optional<Id> disowned_start(const io::BlockIo& device, const FoundPartition& p, IdField f) {
  constexpr size_t kMaxStarts = 4, kMaxBackups = 8;
  std::optional<Id> start;
  std::vector<Id> theirs;
  size_t starts = 0, backups = 0;
  for (const auto& [x, l] : p.evidence) {
    if (own_start(l) && starts < kMaxStarts) {
      ++starts;
      auto id = read_id(device, x, f);
      if (!id || (start && *start != *id)) return std::nullopt;
      start = id;
    } else if (backup(l) && backups < kMaxBackups) {
      ++backups;
      if (auto id = read_id(device, x, f)) theirs.push_back(*id);
    }
  }
  if (!start || theirs.empty() || std::find(theirs.begin(), theirs.end(), *start) != theirs.end()) return std::nullopt;
  return start;
}

}  // namespace

void set_aside_foreign_starts(Pass& pass) {
  // Each volume set aside is recognised again through its backups: a few
  // reads each, for at most this many volumes in a scan.
  constexpr size_t kMaxRecognised = 4096;
  Candidates& c = pass.candidates;
  const auto& order = c.order();
  struct Suspect {
    size_t index;
    Id id;
  };
  std::vector<Suspect> suspects;
  for (size_t i = 0; i < order.size() && suspects.size() < kMaxRecognised; ++i) {
    const FoundPartition* p = c.find(order[i].first, order[i].second);
    auto f = p ? id_field(p->recognized.kind) : std::nullopt;
    if (!f) continue;
    const auto& ev = p->evidence;
    if (std::none_of(ev.begin(), ev.end(), [](const Evidence& e) { return own_start(e.second); }) ||
        std::none_of(ev.begin(), ev.end(), [](const Evidence& e) { return backup(e.second); }))
      continue;
    if (auto id = disowned_start(*pass.device, *p, *f)) suspects.push_back({i, *id});
  }
  if (suspects.empty()) return;
  // The starts of the other volumes of the same family: a disowned start
  // that is one of them is a copy of that volume.
  struct Start {
    uint64_t at;
    std::string_view family;
    Id id;
  };
  std::vector<Start> starts;
  for (const auto& key : order) {
    const FoundPartition* p = c.find(key.first, key.second);
    if (auto f = id_field(p->recognized.kind))
      if (auto id = start_id(*pass.device, *p, *f)) starts.push_back({p->start, kind_family(p->recognized.kind), *id});
  }
  auto list = c.take_all();
  for (const auto& [i, id] : suspects) {
    FoundPartition& p = list[i];
    const auto family = kind_family(p.recognized.kind);
    if (std::none_of(starts.begin(), starts.end(),
                     [&](const Start& s) { return s.at != p.start && s.family == family && s.id == id; }))
      continue;
    FoundPartition own = p;
    const size_t gone = std::erase_if(own.evidence, [](const Evidence& e) { return own_start(e.second); });
    own.evidence_count -= uint32_t(std::min<size_t>(gone, own.evidence_count));
    // The volume as its backups describe it, laid where its start belongs.
    auto laid = byfiles::volume_io(pass.device, own);
    auto seen = fs::recognize(*laid);
    if (!seen || kind_family(seen->kind) != family || seen->size == 0) continue;
    own.recognized = std::move(*seen);
    own.size = own.recognized.size;
    p = std::move(own);
  }
  for (auto& p : list) {
    // Set aside, the volume may meet another candidate of its start and
    // size: its evidence joins that one.
    FoundPartition* there = c.find(p.start, p.size);
    if (!there) {
      c.add(std::move(p));
      continue;
    }
    for (auto& e : p.evidence)
      if (std::find(there->evidence.begin(), there->evidence.end(), e) == there->evidence.end()) {
        there->evidence.push_back(std::move(e));
        ++there->evidence_count;
      }
  }
}

// A volume moved further along the drive by less than its size (a
// partition tool that moves the data with the partition) leaves the head
// of its old place behind: the old start still shows the volume's boot
// sector or superblock, with its serial and size (and the backups that lie
// in the head, like a FAT32 backup boot sector), but everything from the
// new start on is the moved copy, whose own backups lie at its new place.
// A start followed, inside its own extent, by the start of a volume of the
// same family, serial and size that has its backups is such a stale head:
// its later clusters hold the moved volume's data, so it is dropped rather
// than offered as a volume that reads wrong.
void drop_moved_starts(Pass& pass) {
  constexpr size_t kMaxRead = 4096;
  Candidates& c = pass.candidates;
  struct Seen {
    std::pair<uint64_t, uint64_t> key;
    std::string_view family;
    Id id;
    bool backed;
  };
  std::vector<Seen> seen;
  for (const auto& key : c.order()) {
    if (seen.size() >= kMaxRead) break;
    const FoundPartition* p = c.find(key.first, key.second);
    auto f = id_field(p->recognized.kind);
    if (!f || p->size == 0) continue;
    const auto& ev = p->evidence;
    if (auto id = start_id(*pass.device, *p, *f))
      seen.push_back({key, kind_family(p->recognized.kind), *id,
                      std::any_of(ev.begin(), ev.end(), [](const Evidence& e) { return backup(e.second); })});
  }
  std::vector<std::pair<uint64_t, uint64_t>> stale;
  for (const auto& a : seen) {
    const bool moved = std::any_of(seen.begin(), seen.end(), [&](const Seen& b) {
      return b.backed && b.key.second == a.key.second && b.key.first > a.key.first &&
             b.key.first - a.key.first < a.key.second && b.family == a.family && b.id == a.id;
    });
    if (moved) stale.push_back(a.key);
  }
  for (const auto& key : stale) c.remove(key);
}

}  // namespace quorlin::scan
