// Pieces shared inside the scan only.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <thread>

#include "quorlin/carve/ftscan.hpp"
#include "quorlin/scan.hpp"

namespace quorlin::scan {

// Memory that starts a 64-byte line: the kernel's copy from the page cache
// into a buffer that starts a few bytes into a line (as a large allocation
// does, 16 bytes past a page) runs about five times slower.
template <class T>
struct LineAligned {
  using value_type = T;
  static constexpr std::align_val_t kLine{64};
  LineAligned() = default;
  template <class U>
  LineAligned(const LineAligned<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
  void deallocate(T* p, size_t) { ::operator delete(p, kLine); }
  template <class U>
  bool operator==(const LineAligned<U>&) const { return true; }
};
using ChunkBuffer = std::vector<uint8_t, LineAligned<uint8_t>>;

// One chunk as the reader thread hands it over: the chunk's bytes and up to
// 8 KiB after them, the numbers of the sectors that stayed unreadable, and
// what the reader found out about the chunk's bytes for the record hunt:
// whether any is not zero and the offsets where a step of the hunt may act
// (hunt_marks); in a carving pass, also the starts the carver's
// recogniser finds in it.
struct Chunk {
  ChunkBuffer buf;
  std::vector<uint64_t> bad;
  bool nonzero = false;
  std::vector<uint32_t> marks;
  ftscan::Starts starts;
};

// The threads of the pass's reading beside the reader thread, whether
// the reader marks every position of a chunk for the record hunt instead
// of those where a step may act (the hunt then runs everywhere, as a test
// of the marks wants it to), and whether the carver searches each position
// itself on the pass's side instead of taking the starts the reading
// threads found (as a test of those wants it to).
struct PassThreads {
  unsigned helpers = 0;
  bool mark_all = false;
  bool carver_searches = false;
};

// The helpers a pass runs on this machine.
PassThreads pass_threads();

// Finds out what the record hunt needs about a chunk's first len bytes:
// whether any is not zero, and where it is not, the marks; with a carver,
// the starts its recogniser finds in the chunk.
void mark_chunk(Chunk& c, uint64_t len, bool mark_all, const ftscan::FtScan* carver = nullptr);

// The reader thread and its bounded channel. Buffers go back to the reader
// through recycle(), so a pass allocates a few buffers in all. With
// helpers, each of them reads and marks whole chunks as the reader thread
// does, and the pass takes the chunks in drive order: every thread marks
// bytes it has just copied, while they are still in its core's cache, and
// a thread that the system holds back delays only its own chunk. The
// threads claim chunks in order, at most two more than there are threads
// ahead of the pass.
class ReadAhead {
 public:
  // With a carver, every chunk comes with its starts (mark_chunk).
  ReadAhead(io::Device device, CancelFlag cancel, uint64_t start, uint64_t end, uint64_t chunk,
            PassThreads threads = {}, const ftscan::FtScan* carver = nullptr);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next chunk, waiting for it; nothing once the reader has ended.
  std::optional<Chunk> next();
  void recycle(ChunkBuffer buf);
  // Drops the receiving end and waits for the threads.
  void stop();

 private:
  void run();

  io::Device device_;
  CancelFlag cancel_;
  uint64_t start_, end_, chunk_;
  bool mark_all_ = false;
  const ftscan::FtScan* carver_ = nullptr;
  uint64_t window_;  // chunks claimed and not yet taken, at most
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_pos_;                 // where the next chunk to claim begins
  uint64_t claimed_ = 0, taken_ = 0;  // chunks claimed by a thread, taken by the pass
  std::map<uint64_t, Chunk> ready_;   // chunks read and not yet taken, by number
  std::vector<ChunkBuffer> spare_;
  unsigned running_ = 0;
  bool receiver_gone_ = false;
  std::vector<std::thread> threads_;
};

// A second thread of the pass that runs one job at a time beside the
// caller: the carver looks at a chunk while the record hunt reads it.
class SideThread {
 public:
  SideThread();
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  // Runs `job` on the thread; the previous job must have been waited for.
  void start(std::function<void()> job);
  // Waits for the job and rethrows what it threw.
  void wait();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  std::exception_ptr error_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// The drive pass as scan_volumes runs it, with the given threads.
ScanResult scan_volumes(io::Device device, const ScanOptions& options, CancelFlag cancel, const EventSink& progress,
                        PassThreads threads);

// The FILETIME of now (0 before 1970).
uint64_t filetime_now();

}  // namespace quorlin::scan

#include "quorlin/scan/record_scans.hpp"

namespace quorlin::scan {

struct PartitionTable {
  uint64_t position = 0;
  std::vector<std::pair<uint64_t, uint64_t>> parts;  // (offset, size) in bytes
};

// What the pass keeps between chunks; the record hunt reads and changes it.
struct Pass {
  Pass(io::Device d, const ScanOptions& o, ScanResult& r) : device(std::move(d)), options(o), result(r) {}
  io::Device device;
  const ScanOptions& options;
  ScanResult& result;
  uint64_t now = 0;
  uint32_t sector = 512;
  Candidates candidates;
  std::vector<scnufs::UfsCopy> ufs_copies;
  std::vector<uint64_t> xfs_positions;
  std::vector<scnmeta::ExtCopy> ext_copies;
  std::vector<PartitionTable> tables;
  std::optional<scnfs::HfsScan> hfs;
  std::optional<scnfs::ApfsSupers> apfs;
  std::optional<scnfs::RefsScan> refs;
  scnitems::FatDirs fat_dirs;
  scnitems::FatFats fat_fats;
  scnmeta::MftChunks mft;
  byfiles::NtfsAux aux;
  uint64_t journal_bytes = 0;  // read back from ext superblock copies towards their journal's start
  // Left to read, per scan, around root folders that may place a volume
  // whose superblock or descriptors are gone.
  uint64_t root_bytes = 1ull << 30;

  // The memory the pass keeps, as the budget counts it. Payloads are
  // summed as records are added, so a chunk costs only its new records.
  uint64_t memory();
  size_t counted = 0;
  uint64_t payload_bytes = 0;
};

// The offsets in [from, to) of a chunk's buffer (multiples of 512 from
// `from`) where a step of the record hunt may act, appended in order. A
// test of the bytes alone: the pass runs it on several threads at once.
void hunt_marks(std::span<const uint8_t> buf, uint64_t from, uint64_t to, std::vector<uint32_t>& marks);

// The record hunt over one non-zero chunk at `pos` (`len` bytes of it, the
// buffer holding the overlap after them) at the offsets hunt_marks marked
// in it, in ascending order; answers the chunk's new class.
uint8_t hunt(Pass& pass, uint64_t pos, std::span<const uint8_t> buf, uint64_t len, uint8_t cls,
             std::span<const uint32_t> marks);

// Drops the ext candidates that only a group-0 superblock copy held inside
// another ext volume of the same UUID (away from its groups' backups) stands
// for: copies the journal logged, not volumes.
void drop_held_ext_copies(Pass& pass);

// Sets aside the boot sector or superblock at a candidate's start when it
// is another volume's (none of the candidate's backups shares its serial
// number or UUID), and recognises the candidate through its backups.
void set_aside_foreign_starts(Pass& pass);

// Drops the start a volume moved further by less than its size left
// behind: followed inside its extent by the start of a volume of the same
// family, serial number or UUID and size that has its backups.
void drop_moved_starts(Pass& pass);

// True when any of the bytes is not zero.
bool any_nonzero(std::span<const uint8_t> bytes);

}  // namespace quorlin::scan
