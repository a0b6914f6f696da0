// File-system commands, each a small function over the FileSystem interface:
// fs, ls, cat, orphans, free, meta.
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "quorlin/fs/dispatch.hpp"
#include "tests/tools/probe.hpp"

namespace probe {
namespace {

using quorlin::fs::FileEntry;
using quorlin::fs::FileId;
using quorlin::fs::FileSystem;

// The entry at a slash-separated path from the root; a live entry wins over
// a deleted one of the same name.
std::optional<FileEntry> find_path(FileSystem& fs, const std::string& want);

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
    if (!hit) {
      // A path inside a deleted folder: look among everything the walk
      // reaches.
      if (auto e = find_path(fs, path)) return *e;
      die(quorlin::Error{quorlin::ErrorKind::NotFound, "no entry " + part});
    }
    cur = *hit;
  }
  return cur;
}

// Every entry reachable from a folder, each with its path from there: the
// folders listed through the reader (each folder at most once: a damaged
// volume may list a folder inside itself), then, with `deleted`, the
// reader's lost and deleted entries placed under their parents' paths
// (those whose parent is not in the tree at the top), and the contents of
// every deleted folder, listed through the reader in turn. `visit` answers
// false to stop the walk.
class Walker {
 public:
  using Visit = std::function<bool(const FileEntry&, const std::string& path)>;
  // `lost_later`: lost() will be called, so the walk remembers every entry
  // it saw (otherwise it keeps only its folders, and a listing's memory does
  // not grow with its entries).
  Walker(FileSystem& fs, Visit visit, bool lost_later = true)
      : fs_(fs), visit_(std::move(visit)), lost_later_(lost_later) {}

  // Lists `id` as `prefix` (recursively when `recursive`); false once
  // stopped.
  bool folder(FileId id, const std::string& prefix, bool recursive) {
    if (!folders_.insert(id).second) return true;
    paths_.emplace(id, prefix);
    auto list = fs_.list(id);
    if (!list) {
      errors_.push_back(json{{"path", prefix}, {"error", list.error().message}});
      return true;
    }
    for (const auto& e : *list) {
      const std::string path = join(prefix, e.name);
      if (lost_later_) seen_.insert(key(e));
      if (!visit_(e, path)) return false;
      if (recursive && e.is_dir && e.name != "." && e.name != ".." && e.id != id &&
          !folder(e.id, path, true))
        return false;
    }
    return true;
  }

  // The reader's lost and deleted entries not yet seen, and what their
  // folders hold.
  bool lost(bool recursive) {
    std::vector<FileEntry> todo;
    std::map<FileId, const FileEntry*> lost_folders;
    for (auto& e : fs_.orphans([](uint64_t, uint64_t) { return true; }))
      if (seen_.insert(key(e)).second) todo.push_back(std::move(e));
    for (const auto& e : todo)
      if (e.is_dir) lost_folders.emplace(e.id, &e);
    for (const auto& e : todo) {
      const std::string path = join(parent_path(e.parent, lost_folders), e.name);
      if (!visit_(e, path)) return false;
      if (e.is_dir) paths_.emplace(e.id, path);
      if (recursive && e.is_dir && !folder(e.id, path, true)) return false;
    }
    return true;
  }

  const std::vector<json>& errors() const { return errors_; }

 private:
  // The path of a folder: from the tree, or up a chain of lost folders (at
  // most 64 of them: a damaged chain may loop); the top when unknown.
  std::string parent_path(FileId id, const std::map<FileId, const FileEntry*>& lost_folders) {
    std::vector<std::string> names;
    for (int depth = 0; depth < 64; ++depth) {
      if (auto p = paths_.find(id); p != paths_.end()) {
        names.push_back(p->second);
        break;
      }
      auto f = lost_folders.find(id);
      if (f == lost_folders.end()) break;
      names.push_back(f->second->name);
      id = f->second->parent;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) path = join(path, *it);
    return path;
  }

  using Key = std::tuple<FileId, FileId, std::string>;
  static Key key(const FileEntry& e) { return {e.id, e.parent, e.name}; }
  static std::string join(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
  }

  FileSystem& fs_;
  Visit visit_;
  std::set<FileId> folders_;
  std::map<FileId, std::string> paths_;
  std::set<Key> seen_;
  bool lost_later_;
  std::vector<json> errors_;
};

// The entry with a given id among everything the walk reaches, the deleted
// entries too; a live entry wins over a deleted one.
std::optional<FileEntry> find_id(FileSystem& fs, FileId want) {
  std::optional<FileEntry> hit;
  Walker w(fs, [&](const FileEntry& e, const std::string&) {
    if (e.id == want && (!hit || (hit->deleted && !e.deleted))) hit = e;
    return !(hit && !hit->deleted);
  });
  if (w.folder(fs.root(), "", true) && !(hit && !hit->deleted)) w.lost(true);
  return hit;
}

// The entry at a path among everything the walk reaches (deleted folders'
// contents too); a live entry wins.
std::optional<FileEntry> find_path(FileSystem& fs, const std::string& want) {
  std::string norm;
  for (size_t pos = 0; pos <= want.size();) {
    size_t slash = want.find('/', pos);
    std::string part = want.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? want.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    norm += norm.empty() ? part : "/" + part;
  }
  std::optional<FileEntry> hit;
  Walker w(fs, [&](const FileEntry& e, const std::string& path) {
    if (path == norm && (!hit || (hit->deleted && !e.deleted))) hit = e;
    return !(hit && !hit->deleted);
  });
  if (w.folder(fs.root(), "", true) && !(hit && !hit->deleted)) w.lost(true);
  return hit;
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
  FileId id = fs->root();
  std::string prefix;
  if (a.pos.size() > 1) {
    auto e = resolve(*fs, a.pos[1]);
    if (!e.is_dir) return print(json::array({entry_json(e)}));
    id = e.id;
    prefix = a.pos[1];
  }
  if (auto raw = a.opt("id")) id = parse_number(*raw);
  const bool deleted = a.flag("deleted"), recursive = a.flag("recursive") || a.flag("r");
  // Deleted entries some readers only know after their lost-file search.
  if (deleted) fs->orphans([](uint64_t, uint64_t) { return true; });
  // One compact object a line as entries are found, so that a listing
  // costs no memory for the entries already written.
  ArrayWriter out;
  std::string text;
  Walker w(*fs, [&](const FileEntry& e, const std::string& path) {
    if (deleted && !e.deleted) return true;
    text.clear();
    append_entry(text, e, path);
    out.add_text(text);
    return true;
  }, deleted && id == fs->root());
  w.folder(id, prefix, recursive);
  if (deleted && id == fs->root()) w.lost(recursive);
  for (const auto& err : w.errors()) out.add(err);
  return out.close();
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
PROBE_COMMAND("ls", {"PATH [FOLDER] [--id N] [-r|--recursive] [--deleted]: one object per entry, with its path", {"id"}, cmd_ls});
PROBE_COMMAND("cat", {"PATH ID|FILE [--path FILE] [--stream NAME] | --orphan N: a file's bytes", {"stream", "orphan", "path"}, cmd_cat});
PROBE_COMMAND("orphans", {"PATH: lost and deleted files", {}, cmd_orphans});
PROBE_COMMAND("free", {"PATH: usage and free extents", {}, cmd_free});
PROBE_COMMAND("meta", {"PATH: volume properties and metafiles", {}, cmd_meta});

}  // namespace
}  // namespace probe
