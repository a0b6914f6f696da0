// Disk enumeration: the property rows, naming and order rules, the sysfs and
// mount-table readers over small made-up trees, and the real listing over
// loop devices attached by the test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/mounts.hpp"
#include "platform/sysfs.hpp"
#include "quorlin/device/device.hpp"
#include "quorlin/device/macos.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/loop.hpp"

namespace quorlin::device {
namespace {

namespace stdfs = std::filesystem;
using quorlin::tests::run_command;

std::string row(const props::PropGroup& g, const std::string& label) {
  for (const auto& r : g.rows)
    if (r.label == label) return r.value;
  return "<missing " + label + ">";
}

TEST(DeviceInfo, PropertyRows) {
  DeviceInfo d;
  d.path = "/dev/sdb";
  d.name = "sdb";
  d.size = 500107862016;
  d.logical_sector_size = 512;
  d.physical_sector_size = 4096;
  d.mounts = {{"/dev/sdb1", "/media/data"}, {"/dev/sdb2", "/media/other"}};
  auto groups = d.props();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].title, "Drive Info");
  std::vector<std::string> labels;
  for (const auto& r : groups[0].rows) labels.push_back(r.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Device Type", "Bus Type", "Vendor", "Product", "Firmware",
                                              "Serial Number", "Size", "Logical Sector Size",
                                              "Physical Sector Size", "Read-only", "Mount Points"}));
  EXPECT_EQ(row(groups[0], "Device Type"), "Physical Drive");
  EXPECT_EQ(row(groups[0], "Bus Type"), "Unknown");
  EXPECT_EQ(row(groups[0], "Size"), "465.76 GB (500107862016 bytes)");
  EXPECT_EQ(row(groups[0], "Physical Sector Size"), "4096");
  EXPECT_EQ(row(groups[0], "Read-only"), "No");
  EXPECT_EQ(row(groups[0], "Mount Points"), "/dev/sdb1 -> /media/data; /dev/sdb2 -> /media/other");
  EXPECT_EQ(groups[1].title, "Physical Drive Geometry");
  EXPECT_EQ(groups[1].rows, (std::vector<props::PropRow>{{"Cylinders", "60801"},
                                                          {"Tracks Per Cylinder", "255"},
                                                          {"Sectors Per Track", "63"},
                                                          {"Sector Size", "512"}}));
  EXPECT_EQ(d.display_name(), "/dev/sdb");
  d.vendor = "  ATA ";
  d.product = "Disk  ";
  EXPECT_EQ(d.display_name(), "ATA  Disk");
  d.removable = true;
  d.read_only = true;
  d.logical_sector_size = 0;
  groups = d.props();
  EXPECT_EQ(row(groups[0], "Device Type"), "Removable Disk");
  EXPECT_EQ(row(groups[0], "Read-only"), "Yes");
  EXPECT_EQ(row(groups[1], "Sector Size"), "1");
  d.bus = 11;
  EXPECT_EQ(row(d.props()[0], "Device Type"), "CD/DVD Drive");
  d.bus = 9;
  EXPECT_EQ(row(d.props()[0], "Device Type"), "Virtual Drive");
  EXPECT_EQ(bus_name(6), "NVMe");
  EXPECT_EQ(bus_name(14), "Unknown");
}

TEST(DeviceNames, MountsBelongToTheirDisk) {
  struct Case {
    const char* source;
    const char* disk;
    bool belongs;
  };
  constexpr Case kCases[] = {
      {"/dev/sda", "sda", true},          {"/dev/sda1", "sda", true},          {"/dev/sda12", "sda", true},
      {"/dev/sdaa1", "sda", false},       {"/dev/sda1x", "sda", false},        {"/dev/sdb1", "sda", false},
      {"/dev/nvme0n1p1", "nvme0n1", true}, {"/dev/nvme0n10", "nvme0n1", false}, {"/dev/nvme0n1", "nvme0n1", true},
      {"/dev/loop0p1", "loop0", true},    {"/dev/loop01", "loop0", false},     {"/dev/loop10", "loop1", false},
      {"/dev/mmcblk0p2", "mmcblk0", true}, {"/dev/mapper/root", "dm-0", false}, {"/dev/loop1p", "loop1", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(macos::belongs(c.source, c.disk), c.belongs) << c.source << " " << c.disk;
}

TEST(DeviceNames, DiskOrder) {
  std::vector<std::string> names = {"loop10", "sdb", "disk10", "loop2", "disk1s1", "disk0", "sda", "disk2", "nvme0n1"};
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return macos::disk_less(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"disk0", "disk1s1", "disk2", "disk10", "loop2", "loop10", "nvme0n1",
                                             "sda", "sdb"}));
}

TEST(MountTable, KernelEscapesAreDecoded) {
  std::string source, point;
  ASSERT_TRUE(platform::parse_mount_line("/dev/sdb1 /media/My\\040Disk\\011x ext4 rw 0 0", source, point));
  EXPECT_EQ(source, "/dev/sdb1");
  EXPECT_EQ(point, "/media/My Disk\tx");
  ASSERT_TRUE(platform::parse_mount_line("/dev/a\\134b /m\\04", source, point));
  EXPECT_EQ(source, "/dev/a\\b");
  EXPECT_EQ(point, "/m\\04");
  EXPECT_FALSE(platform::parse_mount_line("lonely", source, point));
  const std::string path = tests::temp_path("mounts");
  std::ofstream(path) << "proc /proc proc rw 0 0\n/dev/loop3 /mnt/x ext4 rw 0 0\n\n";
  auto table = platform::mount_table(path);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1], (std::pair<std::string, std::string>{"/dev/loop3", "/mnt/x"}));
  EXPECT_TRUE(platform::mount_table("/nonexistent/mounts").empty());
}

void write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(Sysfs, WholeDisksAndIdentity) {
  const stdfs::path root = stdfs::path(tests::temp_path("sys_block"));
  stdfs::remove_all(root);
  write(root / "sda/size", "1000\n");
  write(root / "sda/removable", "1\n");
  write(root / "sda/device/vendor", "ATA     \n");
  write(root / "sda/device/model", "Some Disk   \n");
  write(root / "sda/device/rev", "1.0\n");
  write(root / "vda/size", "200\n");
  write(root / "vda/device/vendor", "0x1af4\n");
  write(root / "vda/serial", "ABC123\n");
  write(root / "sr0/size", "0\n");
  write(root / "ram0/size", "8192\n");
  write(root / "loop0/size", "0\n");
  write(root / "loop1/size", "8\n");
  write(root / "loop1/loop/backing_file", "/tmp/disk.img\n");
  write(root / "loop2/size", "8\n");
  write(root / "sdz9/size", "8\n");
  write(root / "sdz9/partition", "9\n");
  auto disks = platform::whole_disks(root.string());
  std::sort(disks.begin(), disks.end());
  EXPECT_EQ(disks, (std::vector<std::string>{"loop1", "sda", "vda"}));
  auto a = platform::disk_identity("sda", root.string());
  EXPECT_EQ(a.vendor, "ATA");
  EXPECT_EQ(a.model, "Some Disk");
  EXPECT_EQ(a.firmware, "1.0");
  EXPECT_TRUE(a.removable);
  auto v = platform::disk_identity("vda", root.string());
  EXPECT_EQ(v.vendor, "");  // a bus id, not a name
  EXPECT_EQ(v.serial, "ABC123");
  EXPECT_FALSE(v.removable);
  EXPECT_TRUE(platform::whole_disks((root / "missing").string()).empty());
  // A link to a node resolves to it; a path that is not there stays as it is.
  stdfs::create_symlink(root / "sda/size", root / "link");
  EXPECT_EQ(platform::resolve_node((root / "link").string()), stdfs::canonical(root / "sda/size").string());
  EXPECT_EQ(platform::resolve_node("/dev/nonexistent-node"), "/dev/nonexistent-node");
}

using quorlin::tests::LoopDevice;

const DeviceInfo* find(const std::vector<DeviceInfo>& list, const std::string& name) {
  for (const auto& d : list)
    if (d.name == name) return &d;
  return nullptr;
}

TEST(Enumerate, LoopDevicesAttachedHere) {
  if (!quorlin::tests::can_use_loop_devices()) GTEST_SKIP() << "needs root and /dev/loop-control to attach loop devices";
  const std::string dir = quorlin::tests::temp_path(".");
  const std::string a = dir + "/enum_a.img", b = dir + "/enum_b.img";
  run_command("truncate -s 6M '" + a + "' && truncate -s 3M '" + b + "'");
  LoopDevice plain(a, "");
  LoopDevice ro(b, "-r -b 4096");
  if (plain.node().empty()) GTEST_SKIP() << "losetup failed: " << plain.error();
  ASSERT_FALSE(ro.node().empty()) << ro.error();

  auto list = enumerate();
  const DeviceInfo* p = find(list, plain.name());
  const DeviceInfo* r = find(list, ro.name());
  ASSERT_TRUE(p) << plain.node();
  ASSERT_TRUE(r) << ro.node();
  EXPECT_EQ(p->path, plain.node());
  EXPECT_EQ(p->size, 6u << 20);
  EXPECT_EQ(p->logical_sector_size, 512u);
  EXPECT_GE(p->physical_sector_size, p->logical_sector_size);
  EXPECT_FALSE(p->read_only);
  EXPECT_EQ(r->size, 3u << 20);
  EXPECT_EQ(r->logical_sector_size, 4096u);
  EXPECT_TRUE(r->read_only);
  EXPECT_EQ(row(r->props()[1], "Sector Size"), "4096");
  // Sorted by name with numbers compared as numbers; no empty loop device.
  for (size_t i = 1; i < list.size(); ++i) EXPECT_FALSE(macos::disk_less(list[i].name, list[i - 1].name));
  for (const auto& d : list) EXPECT_GT(d.size, 0u) << d.name;
  // A mount whose source names the node through a link, as device-mapper
  // and by-uuid paths do, belongs to that disk.
  const std::string link = dir + "/enum_link_node";
  run_command("ln -sfn " + plain.node() + " '" + link + "'");
  auto one = macos::probe(plain.name(), {{link, "/mnt/q"}, {"/dev/sdq1", "/mnt/x"}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->mounts, (macos::MountTable{{link, "/mnt/q"}}));
  EXPECT_FALSE(macos::probe("no-such-disk", {}));
  // The probe lists the same disks with both groups.
  int st = 0;
  auto j = nlohmann::json::parse(run_command(quorlin::tests::bin_dir() + "/quorlin-probe disks", &st));
  ASSERT_EQ(st, 0);
  bool seen = false;
  for (const auto& d : j) {
    if (d["name"] != plain.name()) continue;
    seen = true;
    ASSERT_EQ(d["props"].size(), 2u);
    EXPECT_EQ(d["props"][0]["title"], "Drive Info");
    EXPECT_EQ(d["props"][1]["title"], "Physical Drive Geometry");
  }
  EXPECT_TRUE(seen);
}

TEST(Enumerate, MountPointsOfALoopDevice) {
  if (!quorlin::tests::can_use_loop_devices()) GTEST_SKIP() << "needs root and /dev/loop-control to attach loop devices";
  const std::string dir = quorlin::tests::temp_path(".");
  const std::string image = dir + "/enum_mount.img", point = dir + "/enum_mnt";
  int st = 0;
  run_command("truncate -s 8M '" + image + "' && mkfs.ext4 -q -F '" + image + "' && mkdir -p '" + point + "'", &st);
  if (st != 0) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is missing";
  LoopDevice loop(image, "");
  if (loop.node().empty()) GTEST_SKIP() << "losetup failed: " << loop.error();
  if (!loop.mount(point)) GTEST_SKIP() << "this kernel or container refuses the mount: " << loop.error();
  auto list = enumerate();
  loop.unmount();
  const DeviceInfo* d = find(list, loop.name());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->mounts.size(), 1u);
  EXPECT_EQ(d->mounts[0].first, loop.node());
  EXPECT_EQ(d->mounts[0].second, stdfs::canonical(point).string());
  EXPECT_EQ(row(d->props()[0], "Mount Points"), loop.node() + " -> " + stdfs::canonical(point).string());
}

}  // namespace
}  // namespace quorlin::device
