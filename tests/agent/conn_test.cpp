// Requests on drives, answered by a connection without any network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorlin/net/server.hpp"
#include "tests/agent/helpers.hpp"
#include "tests/support/fixture.hpp"

using namespace quorlin;
using namespace quorlin::net;
using agent_tests::decode;

namespace {

std::vector<uint8_t> mem(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 9));
  return v;
}

std::shared_ptr<server::AgentConfig> two_drives() {
  auto c = std::make_shared<server::AgentConfig>();
  c->device_files = std::vector<io::Device>{std::make_shared<io::MemIo>(mem(4096, 1), "a.img"),
                                            std::make_shared<io::MemIo>(mem(3 * 1024 * 1024, 2), "b.img", 4096)};
  return c;
}

std::vector<uint8_t> read_req(uint8_t target, uint32_t id, uint64_t off, uint32_t len) {
  agent::W w;
  w.u8(3).u8(target).u32(id).u64(off).u32(len);
  return w.take();
}

TEST(AgentConn, ListDrivesOfDeviceFiles) {
  server::Conn conn(two_drives());
  auto a = decode(conn.handle(std::vector<uint8_t>{1}));
  ASSERT_TRUE(a.ok);
  agent::R r(a.fields);
  ASSERT_EQ(*r.u32(), 2u);
  const struct {
    const char* name;
    uint64_t size;
    uint32_t sector;
    const char* human;
  } want[] = {{"a.img", 4096, 512, nullptr}, {"b.img", 3 * 1024 * 1024, 4096, nullptr}};
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(*r.u32(), i);
    EXPECT_EQ(*r.str(), want[i].name);
    EXPECT_EQ(*r.u64(), want[i].size);
    EXPECT_EQ(*r.u32(), want[i].sector);
    EXPECT_EQ(*r.str(), "File");
    ASSERT_EQ(*r.u8(), 1);
    EXPECT_EQ(*r.str(), "Drive Info");
    ASSERT_EQ(*r.u8(), 2);
    EXPECT_EQ(*r.str(), "Name");
    EXPECT_EQ(*r.str(), want[i].name);
    EXPECT_EQ(*r.str(), "Size");
    EXPECT_EQ(*r.str(), util::human_size(want[i].size));
  }
  EXPECT_TRUE(r.rest().empty());
}

TEST(AgentConn, DriveReads) {
  auto config = two_drives();
  server::Conn conn(config);
  auto b = mem(3 * 1024 * 1024, 2);
  const struct {
    uint64_t off;
    uint32_t len;
  } ranges[] = {{0, 512}, {1, 1}, {4095, 4098}, {1048576 - 7, 1048576}, {b.size() - 100, 100}, {b.size(), 0}};
  for (auto [off, len] : ranges) {
    auto a = decode(conn.handle(read_req(0, 1, off, len)));
    ASSERT_TRUE(a.ok) << off << " " << a.text;
    EXPECT_EQ(a.fields, std::vector<uint8_t>(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + len)));
  }
  struct Bad {
    std::vector<uint8_t> req;
    uint8_t code;
    std::string text;
  };
  const Bad bad[] = {
      {read_req(0, 1, b.size(), 1), 5, "read past end of drive"},
      {read_req(0, 0, UINT64_MAX, 2), 5, "read past end of drive"},
      {read_req(0, 0, 0, 1048577), 4, "read too large"},
      {read_req(1, 0, 0, 1048577), 4, "read too large"},
      {read_req(2, 0, 0, 1048577), 4, "read too large"},
      {read_req(3, 0, 0, 1), 4, "bad read target"},
      {read_req(0, 2, 0, 1), 1, "no drive 2"},
      {read_req(2, 2, 0, 1), 1, "no finished scan with this id"},
      {read_req(1, 2, 0, 1), 1, "no such file handle"},
      {{3, 0, 0, 0}, 0, "truncated agent message"},
      {{}, 0, "truncated agent message"},
      {{4, 0, 0, 0, 0}, 3, "no S.M.A.R.T. for image files"},
      {{4, 9, 0, 0, 0}, 1, "no drive 9"},
      {{5}, 3, "unknown operation 0x5"},
      {{0xff}, 3, "unknown operation 0xff"},
      {{32, 0, 0, 0, 0}, 0, "truncated agent message"},
      {{32, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, "no drive 9"},
      {{33, 0, 0, 0, 0}, 1, "no such scan"},
      {{33, 0, 0}, 0, "truncated agent message"},
      {{34, 0, 0}, 0, "truncated agent message"},
  };
  for (const auto& c : bad) {
    auto a = decode(conn.handle(c.req));
    EXPECT_FALSE(a.ok) << c.text;
    EXPECT_EQ(a.code, c.code) << c.text;
    EXPECT_EQ(a.text, c.text);
  }
  // Trailing bytes after the last field are ignored; ping and refresh answer
  // a bare success.
  auto req = read_req(0, 0, 10, 2);
  req.push_back(0xAA);
  EXPECT_TRUE(decode(conn.handle(req)).ok);
  EXPECT_EQ(conn.handle(std::vector<uint8_t>{0}), std::vector<uint8_t>{0});
  EXPECT_EQ(conn.handle(std::vector<uint8_t>{2}), std::vector<uint8_t>{0});
  EXPECT_TRUE(decode(conn.handle(read_req(0, 1, 0, 1))).ok);
}

TEST(AgentConn, MachineDisks) {
  agent_tests::TempDir dir;
  agent_tests::write_file(dir / "disk", std::string(8192, 'z'));
  auto config = std::make_shared<server::AgentConfig>();
  int calls = 0;
  config->disks = [&] {
    ++calls;
    std::vector<server::DiskEntry> d(2);
    d[0] = {"disk0 8.2 KB", "Unknown", {props::PropGroup("Drive Info").row("Name", "x")}, dir / "disk", 8192, 512};
    d[1] = {"disk1", "Unknown", {}, dir / "missing", 4096, 512};
    return d;
  };
  server::Conn conn(config);
  EXPECT_EQ(calls, 1);
  auto a = decode(conn.handle(read_req(0, 0, 8190, 2)));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.fields, (std::vector<uint8_t>{'z', 'z'}));
  a = decode(conn.handle(read_req(0, 1, 0, 1)));
  EXPECT_EQ(a.code, 1);
  EXPECT_EQ(a.text, dir / "missing" + ": No such file or directory (os error 2)");
  a = decode(conn.handle(std::vector<uint8_t>{4, 1, 0, 0, 0}));
  EXPECT_EQ(a.text, "S.M.A.R.T. is not supported on macOS");
  // The drive list still works, and refresh enumerates again.
  EXPECT_TRUE(decode(conn.handle(std::vector<uint8_t>{1})).ok);
  EXPECT_TRUE(decode(conn.handle(std::vector<uint8_t>{2})).ok);
  EXPECT_EQ(calls, 2);
}

// A disk the agent may not open: the read fails with the rights text while
// the drive list still works. Runs in a child that gives up root.
TEST(AgentConn, DiskWithoutRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an ordinary user";
  agent_tests::TempDir dir;
  ::chmod(dir.path.c_str(), 0755);
  agent_tests::write_file(dir / "disk", std::string(4096, 'q'));
  ::chmod((dir / "disk").c_str(), 0600);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto config = std::make_shared<server::AgentConfig>();
    config->disks = [&] {
      return std::vector<server::DiskEntry>{{"disk9 4 KB", "Unknown", {}, dir / "disk", 4096, 512}};
    };
    server::Conn conn(config);
    auto list = conn.handle(std::vector<uint8_t>{1});
    auto answer = conn.handle(read_req(0, 0, 0, 16));
    answer.insert(answer.begin(), list[0]);
    ssize_t w = ::write(fds[1], answer.data(), answer.size());
    ::_exit(w > 0 ? 0 : 4);
  }
  ::close(fds[1]);
  std::vector<uint8_t> got(4096);
  ssize_t n = ::read(fds[0], got.data(), got.size());
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ASSERT_GT(n, 1);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got[0], 0);  // list drives succeeded
  auto a = decode(std::vector<uint8_t>(got.begin() + 1, got.end()));
  EXPECT_EQ(a.code, 2);
  EXPECT_EQ(a.text, dir / "disk" + ": permission denied (run quorlin-agent as root/Administrator)");
}

TEST(AgentConn, IdsStartAtTwo) {
  server::Conn conn(two_drives());
  EXPECT_EQ(conn.next_id(), 2u);
  EXPECT_EQ(conn.next_id(), 3u);
}

}  // namespace
