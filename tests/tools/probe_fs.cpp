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
  bool searched = false;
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
    if (!hit && !searched) {
      // Some readers list what they recovered (names mined from a journal)
      // only once their lost-file search has run: run it, then look again.
      searched = true;
      fs.orphans([](uint64_t, uint64_t) { return true; });
      list = fs.list(cur.id);
      if (!list) die(list.error());
      for (const auto& e : *list)
        if (e.name == part && (!hit || (hit->deleted && !e.deleted))) hit = &e;
    }
    if (!hit) die(quorlin::Error{quorlin::ErrorKind::NotFound, "no entry " + part});
    cur = *hit;
  }
  return cur;
}

// One object per entry, with its path from the listed folder; folders are
// walked into when `recursive` (to a bounded depth: a damaged volume may
// loop).
void list_into(FileSystem& fs, quorlin::fs::FileId id, const std::string& prefix, bool recursive,
               bool only_deleted, int depth, json& out) {
  auto list = fs.list(id);
  if (!list) {
    out.push_back(json{{"path", prefix}, {"error", list.error().message}});
    return;
  }
  for (const auto& e : *list) {
    std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (!only_deleted || e.deleted) {
      json j = entry_json(e);
      j["path"] = path;
      out.push_back(std::move(j));
    }
    if (recursive && e.is_dir && e.name != "." && e.name != ".." && depth < 64)
      list_into(fs, e.id, path, true, only_deleted, depth + 1, out);
  }
}

// The entry with a given id: searched through the tree from the root, then
// among the orphans; a live entry wins over a deleted one.
std::optional<FileEntry> find_id(FileSystem& fs, quorlin::fs::FileId want) {
  std::optional<FileEntry> hit;
  std::vector<std::pair<quorlin::fs::FileId, int>> todo{{fs.root(), 0}};
  size_t visited = 0;
  while (!todo.empty() && visited++ < 1000000) {
    auto [id, depth] = todo.back();
    todo.pop_back();
    auto list = fs.list(id);
    if (!list) continue;
    for (const auto& e : *list) {
      if (e.id == want && (!hit || (hit->deleted && !e.deleted))) hit = e;
      if (e.is_dir && e.name != "." && e.name != ".." && depth < 64 && e.id != id) todo.push_back({e.id, depth + 1});
    }
    if (hit && !hit->deleted) return hit;
  }
  if (hit) return hit;
  for (const auto& e : fs.orphans([](uint64_t, uint64_t) { return true; }))
    if (e.id == want) return e;
  return std::nullopt;
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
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
  // Deleted entries some readers only know after their lost-file search.
  if (a.flag("deleted")) fs->orphans([](uint64_t, uint64_t) { return true; });
  json out = json::array();
  list_into(*fs, id, a.pos.size() > 1 ? a.pos[1] : "", a.flag("recursive") || a.flag("r"), a.flag("deleted"), 0, out);
  return print(out);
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
  if (auto path = a.opt("path")) return write_out(*fs, resolve(*fs, *path), a.opt("stream"));
  if (a.pos.size() < 2) die("missing FILE");
  // A number is an entry id; anything else a path from the root.
  if (all_digits(a.pos[1])) {
    auto e = find_id(*fs, parse_number(a.pos[1]));
    if (!e) die(quorlin::Error{quorlin::ErrorKind::NotFound, "no entry with id " + a.pos[1]});
    return write_out(*fs, *e, a.opt("stream"));
  }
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
PROBE_COMMAND("ls", {"PATH [FOLDER] [--id N] [-r] [--deleted]: one object per entry, with its path", {"id"}, cmd_ls});
PROBE_COMMAND("cat", {"PATH ID|FILE [--path FILE] [--stream NAME] | --orphan N: a file's bytes", {"stream", "orphan", "path"}, cmd_cat});
PROBE_COMMAND("orphans", {"PATH: lost and deleted files", {}, cmd_orphans});
PROBE_COMMAND("free", {"PATH: usage and free extents", {}, cmd_free});
PROBE_COMMAND("meta", {"PATH: volume properties and metafiles", {}, cmd_meta});

}  // namespace
}  // namespace probe
