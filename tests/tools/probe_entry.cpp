// The probe's text of one file entry: the JSON object, and the same text
// written straight into a string for listings.
#include <algorithm>

#include "tests/tools/probe.hpp"

namespace probe {

static json time_json(const std::optional<quorlin::Time>& t) {
  if (!t) return nullptr;
  return json{{"secs", t->secs}, {"nanos", t->nanos}};
}

json entry_json(const quorlin::fs::FileEntry& e) {
  json runs = json::array();
  for (auto& [o, l] : e.runs) runs.push_back({o, l});
  json streams = json::array();
  for (auto& [n, s] : e.streams) streams.push_back({{"name", n}, {"size", s}});
  return json{{"name", e.name},
              {"id", e.id},
              {"parent", e.parent},
              {"size", e.size},
              {"mode", e.mode},
              {"attributes", e.attributes},
              {"is_dir", e.is_dir},
              {"deleted", e.deleted},
              {"link", e.link ? json(*e.link) : json(nullptr)},
              {"created", time_json(e.created)},
              {"modified", time_json(e.modified)},
              {"accessed", time_json(e.accessed)},
              {"runs", runs},
              {"streams", streams}};
}

namespace {

// A string as the JSON dump writes it: printable ASCII as it stands, anything
// else through the dump itself so that escapes and replaced bytes agree.
void append_string(std::string& out, std::string_view s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void append_time(std::string& out, const std::optional<quorlin::Time>& t) {
  if (!t) {
    out += "null";
    return;
  }
  out += "{\"nanos\":";
  out += std::to_string(t->nanos);
  out += ",\"secs\":";
  out += std::to_string(t->secs);
  out += '}';
}

}  // namespace

void append_entry(std::string& out, const quorlin::fs::FileEntry& e, std::string_view path) {
  auto key = [&](const char* k) {
    out += out.empty() || out.back() == '{' ? "\"" : ",\"";
    out += k;
    out += "\":";
  };
  auto num = [&](const char* k, uint64_t v) {
    key(k);
    out += std::to_string(v);
  };
  auto flag = [&](const char* k, bool v) {
    key(k);
    out += v ? "true" : "false";
  };
  // The keys in the order the JSON library sorts them.
  out += '{';
  key("accessed");
  append_time(out, e.accessed);
  num("attributes", e.attributes);
  key("created");
  append_time(out, e.created);
  flag("deleted", e.deleted);
  num("id", e.id);
  flag("is_dir", e.is_dir);
  key("link");
  if (e.link) append_string(out, *e.link);
  else out += "null";
  num("mode", e.mode);
  key("modified");
  append_time(out, e.modified);
  key("name");
  append_string(out, e.name);
  num("parent", e.parent);
  key("path");
  append_string(out, path);
  key("runs");
  out += '[';
  for (size_t i = 0; i < e.runs.size(); ++i) {
    out += i ? ",[" : "[";
    out += std::to_string(e.runs[i].offset);
    out += ',';
    out += std::to_string(e.runs[i].length);
    out += ']';
  }
  out += ']';
  num("size", e.size);
  key("streams");
  out += '[';
  for (size_t i = 0; i < e.streams.size(); ++i) {
    out += i ? ",{\"name\":" : "{\"name\":";
    append_string(out, e.streams[i].first);
    out += ",\"size\":";
    out += std::to_string(e.streams[i].second);
    out += '}';
  }
  out += "]}";
}

}  // namespace probe
