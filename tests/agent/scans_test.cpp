// Remote scans: start, status, forget and the result file's reads, through
// a connection in the test process (with devices that fail on demand) and
// through the real agent binary on 127.0.0.1.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "quorlin/net/agent.hpp"
#include "quorlin/net/server.hpp"
#include "tests/agent/helpers.hpp"
#include "tests/agent/host.hpp"
#include "tests/agent/process.hpp"
#include "tests/support/fixture.hpp"

using namespace quorlin;
using namespace quorlin::net;
using agent_tests::decode;

namespace {

constexpr const char* kPassword = "a long enough agent password";

std::vector<uint8_t> start_req(uint32_t drive, uint64_t start, uint64_t length, uint8_t carve = 0) {
  agent::W w;
  w.u8(32).u32(drive).u64(start).u64(length).u8(carve);
  return w.take();
}
std::vector<uint8_t> id_req(uint8_t op, uint32_t id) {
  agent::W w;
  w.u8(op).u32(id);
  return w.take();
}
std::vector<uint8_t> read_req(uint32_t id, uint64_t off, uint32_t len) {
  agent::W w;
  w.u8(3).u8(2).u32(id).u64(off).u32(len);
  return w.take();
}

struct Status {
  agent_tests::Answer a;
  uint8_t state = 0;
  uint64_t progress = 0, size = 0;
};

template <class Ask>
Status status(Ask&& ask, uint32_t id) {
  Status s;
  s.a = decode(ask(id_req(33, id)));
  if (s.a.ok) {
    agent::R r(s.a.fields);
    s.state = *r.u8();
    s.progress = *r.u64();
    s.size = *r.u64();
  }
  return s;
}

// Polls until the scan finished (or failed); the last status.
template <class Ask>
Status wait_done(Ask&& ask, uint32_t id, int seconds = 120) {
  Status s;
  for (int i = 0; i < seconds * 50; ++i) {
    s = status(ask, id);
    if (!s.a.ok || s.state == 1) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s;
}

template <class Ask>
std::vector<uint8_t> fetch(Ask&& ask, uint32_t id, uint64_t size) {
  std::vector<uint8_t> out;
  for (uint64_t off = 0; off < size;) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size - off, 1'048'576));
    auto a = decode(ask(read_req(id, off, n)));
    EXPECT_TRUE(a.ok) << a.text;
    if (!a.ok) break;
    out.insert(out.end(), a.fields.begin(), a.fields.end());
    off += n;
  }
  return out;
}

nlohmann::json dump(const std::vector<uint8_t>& file, const std::string& name) {
  std::string path = quorlin::tests::temp_path(name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  std::string out = quorlin::tests::run_command("'" + quorlin::tests::bin_dir() + "/quorlin-probe' scan-dump '" + path + "'");
  return nlohmann::json::parse(out, nullptr, false);
}

nlohmann::json section(const nlohmann::json& f, const std::string& tag) {
  for (const auto& s : f["sections"])
    if (s["tag"] == tag) return s["body"];
  return nullptr;
}

// A device in memory that fails every read once `dead` is set, offset 0
// included: a drive that stopped responding.
class DyingIo final : public io::BlockIo {
 public:
  explicit DyingIo(size_t n) : mem_(std::vector<uint8_t>(n, 0x5A), "dying") {}
  uint64_t size() const override { return mem_.size(); }
  uint32_t sector_size() const override { return 512; }
  std::string name() const override { return "dying"; }
  Result<void> read_at(uint64_t off, std::span<uint8_t> b) const override {
    if (off >= (4u << 20)) dead = true;  // dies once the pass reaches 4 MiB
    if (dead) return fail(ErrorKind::Other, "Input/output error");
    return mem_.read_at(off, b);
  }
  mutable std::atomic<bool> dead{false};

 private:
  io::MemIo mem_;
};

std::vector<std::string> scan_dirs(const std::string& tmp) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(tmp))
    if (e.path().filename().string().rfind("quorlin-agent-scan-", 0) == 0) out.push_back(e.path());
  return out;
}

TEST(AgentScans, LostDriveFinishesWithItsResumePoint) {
  auto c = std::make_shared<server::AgentConfig>();
  c->device_files = std::vector<io::Device>{std::make_shared<DyingIo>(16u << 20)};
  server::Conn conn(c);
  auto ask = [&](const std::vector<uint8_t>& req) { return conn.handle(req); };
  auto started = decode(ask(start_req(0, 0, UINT64_MAX)));
  ASSERT_TRUE(started.ok) << started.text;
  uint32_t id = *agent::R(started.fields).u32();
  auto s = wait_done(ask, id);
  ASSERT_TRUE(s.a.ok) << s.a.text;
  ASSERT_EQ(s.state, 1);
  auto file = dump(fetch(ask, id, s.size), "lost.scn");
  auto rsum = section(file, "RSUM");
  ASSERT_FALSE(rsum.is_null());
  EXPECT_EQ(rsum["end"], 16u << 20);
  EXPECT_EQ(rsum["host_flag"], 1);
  EXPECT_LT(section(file, "SCAN")["bytes_scanned"].get<uint64_t>(), 16u << 20);
}

TEST(AgentScans, StatusReadsAndForgetOnAConnection) {
  auto c = std::make_shared<server::AgentConfig>();
  std::vector<uint8_t> disk(3u << 20, 0);
  c->device_files = std::vector<io::Device>{std::make_shared<io::MemIo>(disk, "zeros")};
  server::Conn conn(c);
  auto ask = [&](const std::vector<uint8_t>& req) { return conn.handle(req); };
  EXPECT_EQ(decode(ask(id_req(33, 77))).text, "no such scan");
  EXPECT_EQ(decode(ask(start_req(5, 0, 10))).text, "no drive 5");
  auto started = decode(ask(start_req(0, 1024, UINT64_MAX)));
  ASSERT_TRUE(started.ok);
  uint32_t id = *agent::R(started.fields).u32();
  // Not readable before a status request has collected the outcome.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(decode(ask(read_req(id, 0, 8))).text, "no finished scan with this id");
  auto s = wait_done(ask, id);
  ASSERT_EQ(s.state, 1);
  EXPECT_EQ(s.progress, 1024u + 2 * 1048576);
  auto head = decode(ask(read_req(id, 0, 8)));
  EXPECT_EQ(std::string(head.fields.begin(), head.fields.end()), "QRLNSCAN");
  EXPECT_EQ(decode(ask(read_req(id, s.size - 4, 8))).text, "failed to fill whole buffer");
  EXPECT_TRUE(decode(ask(id_req(34, id))).ok);
  EXPECT_TRUE(decode(ask(id_req(34, id))).ok);  // also for an id not in the table
  EXPECT_EQ(decode(ask(id_req(33, id))).text, "no such scan");
  EXPECT_EQ(decode(ask(read_req(id, 0, 8))).text, "no finished scan with this id");
}

class AgentScanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    img = quorlin::tests::fixture("scan", "mbr.img");
    ASSERT_FALSE(img.empty());
    big = files / "big.img";
    // A large sparse drive, so that a scan of it is still running when the
    // test cancels it.
    { std::ofstream(std::string(big)).close(); }
    ASSERT_EQ(::truncate(std::string(big).c_str(), 64ll << 30), 0);
    tmp = files / "tmp";
    std::filesystem::create_directories(tmp);
    agent_tests::write_file(files / "pw", std::string(kPassword) + "\n");
    port = agent_tests::free_port();
    agent = std::make_unique<agent_tests::AgentProcess>(
        std::vector<std::string>{"--device-file", img, "--device-file", big, "--password-file", files / "pw", "--bind",
                                 "127.0.0.1", "--port", std::to_string(port)},
        std::vector<std::string>{"TMPDIR=" + tmp});
    ASSERT_TRUE(agent->wait_for("listening on")) << agent->log();
  }
  // The agent's thread count from /proc.
  int threads() {
    std::ifstream f("/proc/" + std::to_string(agent->pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  }
  // The thread count once it has stayed the same for half a second.
  int settled() {
    int last = threads(), same = 0;
    for (int i = 0; i < 600 && same < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int t = threads();
      same = t == last ? same + 1 : 0;
      last = t;
    }
    return last;
  }
  bool wait_threads(int want, int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (int t = threads(); t > 0 && t <= want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool wait_gone(int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (scan_dirs(tmp).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string img, big, tmp;
  agent_tests::TempDir files;
  uint16_t port = 0;
  std::unique_ptr<agent_tests::AgentProcess> agent;
};

TEST_F(AgentScanE2E, RemoteScanEqualsALocalOne) {
  auto h = agent_tests::connect_host("127.0.0.1", port, kPassword);
  ASSERT_TRUE(h.channel) << h.error.message;
  auto ask = [&](const std::vector<uint8_t>& req) { return agent_tests::ask(*h.channel, req); };
  const uint64_t start = 1024 * 1024, length = 60ull << 20;
  auto started = decode(ask(start_req(0, start, length)));
  ASSERT_TRUE(started.ok) << started.text;
  uint32_t id = *agent::R(started.fields).u32();
  auto s = wait_done(ask, id);
  ASSERT_TRUE(s.a.ok) << s.a.text;
  ASSERT_EQ(s.state, 1);
  auto remote = fetch(ask, id, s.size);
  ASSERT_EQ(remote.size(), s.size);
  ASSERT_EQ(scan_dirs(tmp).size(), 1u);
  std::string local_path = quorlin::tests::temp_path("local.scn");
  int st = 0;
  quorlin::tests::run_command("'" + quorlin::tests::bin_dir() + "/quorlin-probe' scan '" + img + "' --start " +
                                  std::to_string(start) + " --length " + std::to_string(length) + " --quiet -o '" +
                                  local_path + "' 2>/dev/null",
                              &st);
  ASSERT_EQ(st, 0);
  std::ifstream lf(local_path, std::ios::binary);
  std::vector<uint8_t> local((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
  // The same bytes but for the header's time of writing and its checksum.
  ASSERT_EQ(local.size(), remote.size());
  size_t header = 21 + local[20];
  for (size_t i = 0; i < local.size(); ++i) {
    bool time_or_crc = (i >= 12 && i < 20) || (i >= header && i < header + 4);
    if (!time_or_crc) {
      ASSERT_EQ(local[i], remote[i]) << "byte " << i;
    }
  }
  auto file = dump(remote, "remote.scn");
  EXPECT_EQ(section(file, "PART")["volumes"].size(), 2u);  // the FAT16 volume starts before the range
  EXPECT_EQ(section(file, "SCAN")["start"], start);
  EXPECT_EQ(section(file, "SCAN")["bytes_scanned"], length);
  // Closing the connection deletes the result file and its directory.
  h.channel.reset();
  EXPECT_TRUE(wait_gone());
}

TEST_F(AgentScanE2E, ForgetAndClosingCancelRunningScans) {
  const int idle = settled();
  ASSERT_GT(idle, 0);
  auto h = agent_tests::connect_host("127.0.0.1", port, kPassword);
  ASSERT_TRUE(h.channel) << h.error.message;
  auto ask = [&](const std::vector<uint8_t>& req) { return agent_tests::ask(*h.channel, req); };
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto a = decode(ask(start_req(1, uint64_t(i) << 20, UINT64_MAX)));
    ASSERT_TRUE(a.ok) << a.text;
    ids.push_back(*agent::R(a.fields).u32());
  }
  auto fifth = decode(ask(start_req(1, 0, UINT64_MAX)));
  EXPECT_FALSE(fifth.ok);
  EXPECT_EQ(fifth.text, "too many scans on this connection");
  auto running = status(ask, ids[0]);
  ASSERT_TRUE(running.a.ok);
  EXPECT_EQ(running.state, 0);
  EXPECT_GE(running.progress, 0u);
  // Forgetting a running scan answers at once; its scan thread and reader
  // thread end once the scan notices the flag.
  const int busy = settled();
  EXPECT_GE(busy, idle + 8);  // a scan thread and a reader thread per scan
  EXPECT_TRUE(decode(ask(id_req(34, ids[0]))).ok);
  EXPECT_EQ(decode(ask(id_req(33, ids[0]))).text, "no such scan");
  EXPECT_TRUE(wait_threads(busy - 2)) << threads() << " of " << busy;
  auto again = decode(ask(start_req(1, 0, UINT64_MAX)));
  EXPECT_TRUE(again.ok) << again.text;
  // The connection ends with four scans running: every one is cancelled,
  // and the agent's threads go back to the listener's alone.
  h.channel.reset();
  ASSERT_TRUE(agent->wait_for(": disconnected")) << agent->log();
  EXPECT_TRUE(wait_threads(idle)) << threads() << " of " << idle;
  EXPECT_TRUE(scan_dirs(tmp).empty());
  auto h2 = agent_tests::connect_host("127.0.0.1", port, kPassword);
  ASSERT_TRUE(h2.channel);
  auto ask2 = [&](const std::vector<uint8_t>& req) { return agent_tests::ask(*h2.channel, req); };
  EXPECT_EQ(decode(ask2(id_req(33, ids[1]))).text, "no such scan");
}

}  // namespace
