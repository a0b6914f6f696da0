// File-system commands, each a small function over the FileSystem interface:
// fs, ls, cat, orphans, free, meta.
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "quorlin/fs/dispatch.hpp"
#include "tests/support/tree.hpp"
#include "tests/tools/probe.hpp"

namespace probe {
namespace {

using quorlin::fs::FileEntry;
using quorlin::fs::FileId;
using quorlin::fs::FileSystem;

using quorlin::tests::Walker;

FileEntry resolve(FileSystem& fs, const std::string& path) {
  auto e = quorlin::tests::lookup(fs, path);
  if (!e) die(e.error());
  return *e;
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
  // Deleted entries some readers only know after their lost-file search;
  // its answer is what the walk places at the end.
  std::vector<FileEntry> found;
  if (deleted) found = fs->orphans([](uint64_t, uint64_t) { return true; });
  // One compact object a line as entries are found, so that a listing
  // costs no memory for the entries already written.
  ArrayWriter out;
  std::string text;
  bool rootless = false;
  size_t shown = 0;
  Walker w(*fs, [&](const FileEntry& e, const std::string& path) {
    if (deleted && !e.deleted) return true;
    // Without the root, the lost files that are not deleted are the
    // volume's files that can still be reached.
    if (rootless && !deleted && e.deleted) return true;
    text.clear();
    append_entry(text, e, path);
    out.add_text(text);
    ++shown;
    return true;
  }, deleted && id == fs->root());
  w.folder(id, prefix, recursive);
  const bool failed = !w.failures().empty() && w.failures().front().path == prefix;
  if (deleted && id == fs->root()) {
    w.lost(recursive, std::move(found));
  } else if (failed && id == fs->root()) {
    // A volume whose root folder is gone still lists what its reader
    // finds lost, after the error that says why the root is not listed.
    rootless = true;
    w.lost(recursive, fs->orphans([](uint64_t, uint64_t) { return true; }));
  }
  for (const auto& f : w.failures()) out.add(json{{"path", f.path}, {"error", f.error.message}});
  const int listed = out.close();
  // The folder asked for could not be listed, and nothing else was: the
  // listing is a failure (a subfolder that fails is one entry of it).
  if (failed && shown == 0) return 1;
  return listed;
}

// Streams a file (or one of its named streams) to standard output.
int write_out(FileSystem& fs, const FileEntry& e, const std::optional<std::string>& stream) {
  data_on_stdout();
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
    auto e = quorlin::tests::find_id(*fs, parse_number(a.pos[1]));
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
