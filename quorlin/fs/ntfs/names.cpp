// $FILE_NAME values, the choice of a file's shown name, and the entries of
// a directory index node.
#include "quorlin/fs/ntfs/format.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::ntfs {
namespace {

using namespace quorlin::bytes;

// Checked against the size of the caller's vector, so it limits the total when several nodes
// append to the same one.
constexpr size_t kMaxIndexEntries = 100'000;
constexpr uint8_t kLastEntry = 2;

// Win32 names first, then POSIX, then DOS short names and unknown spaces.
int name_rank(uint8_t ns) {
  if (ns == 1 || ns == 3) return 0;
  if (ns == 0) return 1;
  return 2;
}

}  // namespace

std::optional<IdxEntry> parse_file_name(Bytes v) {
  // The fixed part is 66 bytes, with the name length in UTF-16 units at 0x40. A 5-unit name
  // therefore needs 76 bytes.
  if (v.size() < 66) return std::nullopt;
  size_t n = v[0x40];
  if (v.size() < 66 + 2 * n) return std::nullopt;
  std::vector<uint16_t> units(n);
  for (size_t i = 0; i < n; ++i) units[i] = le16(v, 0x42 + 2 * i);
  IdxEntry e;
  e.name = util::utf16_to_utf8(units);
  e.parent = le48(v, 0);
  e.created = le64(v, 0x08);
  e.modified = le64(v, 0x10);
  e.mft_changed = le64(v, 0x18);
  e.accessed = le64(v, 0x20);
  e.size = le64(v, 0x30);
  e.flags = le32(v, 0x38);
  e.name_space = v[0x41];
  return e;
}

std::optional<IdxEntry> best_file_name(std::span<const Attr> attrs) {
  std::optional<IdxEntry> best;
  for (const auto& a : attrs) {
    if (a.type_code != kFileName || !a.resident) continue;
    auto e = parse_file_name(*a.resident);
    // The strict comparison keeps the earliest of equally ranked names.
    if (e && (!best || name_rank(e->name_space) < name_rank(best->name_space))) best = std::move(e);
  }
  return best;
}

void parse_index_entries(Bytes b, uint64_t record_limit, std::vector<IdxEntry>& out) {
  size_t pos = 0;
  while (b.size() - pos >= 16 && out.size() < kMaxIndexEntries) {
    uint16_t len = le16(b, pos + 8);
    // A length of at least 16 guarantees progress, and one within the remainder keeps `b.size() -
    // pos` from wrapping.
    if (len < 16 || len > b.size() - pos) return;
    uint16_t key = le16(b, pos + 10);
    if (key + 16u > len) return;
    // The closing entry ends the node before its key is looked at.
    if (b[pos + 12] & kLastEntry) return;
    if (auto e = parse_file_name(b.subspan(pos + 16, key))) {
      // The low 48 bits are the record number and the high 16 the sequence: 0x000500000000002A
      // gives record 42, sequence 5.
      uint64_t ref = le64(b, pos);
      e->record = ref & 0xFFFFFFFFFFFFull;
      e->seq = static_cast<uint16_t>(ref >> 48);
      if (e->record < record_limit && e->name_space <= 3) out.push_back(std::move(*e));
    }
    pos += len;
  }
}

}  // namespace quorlin::fs::ntfs
