// File-system commands, each a small function over the FileSystem interface:
// fs, ls, cat, orphans, free, meta.
#include <cstdio>

#include "quorlin/fs/dispatch.hpp"
#include "tests/tools/probe.hpp"

namespace probe {
namespace {

using quorlin::fs::FileEntry;
using quorlin::fs::FileSystem;

// The entry at a slash-separated path from the root; a live entry wins over
// a deleted one of the same name.
FileEntry resolve(FileSystem& fs, const std::string& path) {
  FileEntry cur;
  cur.id = fs.root();
  cur.is_dir = true;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    auto list = fs.list(cur.id);
    if (!list) die(list.error());
    const FileEntry* hit = nullptr;
    for (const auto& e : *list)
      if (e.name == part && (!hit || (hit->deleted && !e.deleted))) hit = &e;
    if (!hit) die(quorlin::Error{quorlin::ErrorKind::NotFound, "no entry " + part});
    cur = *hit;
  }
  return cur;
}

json list_json(FileSystem& fs, quorlin::fs::FileId id, bool recursive, int depth) {
  auto list = fs.list(id);
  if (!list) return json{{"error", list.error().message}};
  json out = json::array();
  for (const auto& e : *list) {
    json j = entry_json(e);
    if (recursive && e.is_dir && e.name != "." && e.name != ".." && depth < 64) j["children"] = list_json(fs, e.id, true, depth + 1);
    out.push_back(std::move(j));
  }
  return out;
}

int cmd_fs(const Args& a) {
  auto dev = open_device(a);
  auto r = quorlin::fs::recognize(*dev);
  if (!r) return print(json{{"recognized", false}});
  return print(json{{"recognized", true},
                    {"kind", std::string(quorlin::fs::kind_name(r->kind))},
                    {"label", r->label},
                    {"size", r->size},
                    {"block_size", r->block_size},
                    {"props", props_json(r->props)}});
}

int cmd_ls(const Args& a) {
  auto fs = open_fs(a);
  quorlin::fs::FileId id = fs->root();
  if (a.pos.size() > 1) {
    auto e = resolve(*fs, a.pos[1]);
    if (!e.is_dir) return print(json::array({entry_json(e)}));
    id = e.id;
  }
  if (auto raw = a.opt("id")) id = parse_number(*raw);
  return print(list_json(*fs, id, a.flag("recursive") || a.flag("r"), 0));
}

// Streams a file (or one of its named streams) to standard output.
int write_out(FileSystem& fs, const FileEntry& e, const std::optional<std::string>& stream) {
  std::vector<uint8_t> buf(1 << 20);
  uint64_t off = 0;
  for (;;) {
    auto n = stream ? fs.read_stream(e, *stream, off, buf) : fs.read(e, off, buf);
    if (!n) die(n.error());
    if (*n == 0) break;
    std::fwrite(buf.data(), 1, *n, stdout);
    off += *n;
  }
  std::fflush(stdout);
  return 0;
}

int cmd_cat(const Args& a) {
  auto fs = open_fs(a);
  if (auto idx = a.opt("orphan")) {
    auto list = fs->orphans([](uint64_t, uint64_t) { return true; });
    uint64_t i = parse_number(*idx);
    if (i >= list.size()) die("no orphan " + *idx);
    return write_out(*fs, list[i], a.opt("stream"));
  }
  if (a.pos.size() < 2) die("missing FILE");
  return write_out(*fs, resolve(*fs, a.pos[1]), a.opt("stream"));
}

int cmd_orphans(const Args& a) {
  auto fs = open_fs(a);
  json out = json::array();
  for (const auto& e : fs->orphans([](uint64_t, uint64_t) { return true; })) out.push_back(entry_json(e));
  return print(out);
}

int cmd_free(const Args& a) {
  auto fs = open_fs(a);
  json j;
  if (auto u = fs->usage()) j["usage"] = {{"total", u->first}, {"used", u->second}};
  else j["usage"] = nullptr;
  if (auto f = fs->free_extents()) {
    json runs = json::array();
    uint64_t sum = 0;
    for (auto& [o, l] : *f) {
      runs.push_back({o, l});
      sum += l;
    }
    j["free"] = runs;
    j["free_bytes"] = sum;
  } else {
    j["free"] = nullptr;
  }
  j["block_size"] = fs->block_size();
  return print(j);
}

int cmd_meta(const Args& a) {
  auto fs = open_fs(a);
  json files = json::array();
  for (const auto& e : fs->metafiles()) files.push_back(entry_json(e));
  return print(json{{"kind", std::string(quorlin::fs::kind_name(fs->kind()))},
                    {"label", fs->label()},
                    {"block_size", fs->block_size()},
                    {"props", props_json(fs->props())},
                    {"metafiles", files}});
}

PROBE_COMMAND("fs", {"PATH: the recognised file system", {}, cmd_fs});
PROBE_COMMAND("ls", {"PATH [FOLDER] [--id N] [--recursive]: a folder's entries", {"id"}, cmd_ls});
PROBE_COMMAND("cat", {"PATH FILE [--stream NAME] | --orphan N: a file's bytes", {"stream", "orphan"}, cmd_cat});
PROBE_COMMAND("orphans", {"PATH: lost and deleted files", {}, cmd_orphans});
PROBE_COMMAND("free", {"PATH: usage and free extents", {}, cmd_free});
PROBE_COMMAND("meta", {"PATH: volume properties and metafiles", {}, cmd_meta});

}  // namespace
}  // namespace probe
