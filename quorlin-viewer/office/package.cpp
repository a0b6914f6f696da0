// The ZIP layer (libzip over a buffer, nothing written anywhere), the
// shared part operations and the package dispatch.
#include "quorlin-viewer/office/package.hpp"

#include <zip.h>

#include <algorithm>

#include <fmt/format.h>

#include "quorlin-viewer/office/pictures.hpp"
#include "quorlin-viewer/office/wordml.hpp"
#include "quorlin-viewer/office/xml.hpp"

namespace quorlin_viewer::office {

struct Archive::Handle {
  zip_t* z = nullptr;
  ~Handle() {
    if (z) zip_discard(z);
  }
};

std::variant<Archive, std::string> Archive::open(std::span<const uint8_t> bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return why;
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    zip_source_free(src);
    return why;
  }
  zip_error_fini(&err);
  Archive a;
  a.h_ = std::make_shared<Handle>();
  a.h_->z = z;
  return a;
}

std::vector<std::string> Archive::names() const {
  std::vector<std::string> out;
  zip_int64_t n = zip_get_num_entries(h_->z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(h_->z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name) out.emplace_back(name);
  }
  return out;
}

std::optional<std::vector<uint8_t>> Archive::read(std::string_view name, uint64_t cap) const {
  std::string n(name);
  zip_int64_t index = zip_name_locate(h_->z, n.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(h_->z, static_cast<zip_uint64_t>(index), 0, &st) != 0) return std::nullopt;
  zip_file_t* f = zip_fopen_index(h_->z, static_cast<zip_uint64_t>(index), 0);
  if (!f) return std::nullopt;
  // An entry inflates to at most its declared size (more is damage) and
  // at most the cap; the buffer grows with what actually arrives.
  uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : cap;
  uint64_t want = std::min(declared, cap);
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(want, 1 << 20)));
  uint8_t chunk[1 << 16];
  bool ok = true;
  while (out.size() < want) {
    zip_uint64_t ask = std::min<uint64_t>(sizeof chunk, want - out.size());
    zip_int64_t got = zip_fread(f, chunk, ask);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  // One more read past the declared size: libzip checks the entry's CRC
  // at its end, and data beyond the declared size is damage.
  if (ok && want < cap) {
    uint8_t extra;
    if (zip_fread(f, &extra, 1) != 0) ok = false;
  }
  zip_fclose(f);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> zip_read(const Archive& a, std::string_view name) { return a.read(name); }

std::vector<uint8_t> zip_read_or_empty(const Archive& a, std::string_view name) {
  auto b = a.read(name);
  return b ? std::move(*b) : std::vector<uint8_t>{};
}

std::string resolve_target(std::string_view folder, std::string_view target) {
  std::vector<std::string_view> segs;
  auto split = [](std::string_view s, auto&& f) {
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find('/', i);
      if (j == std::string_view::npos) j = s.size();
      f(s.substr(i, j - i));
      i = j + 1;
    }
  };
  if (!target.starts_with("/")) {
    split(folder, [&](std::string_view seg) {
      if (!seg.empty()) segs.push_back(seg);
    });
  }
  split(target, [&](std::string_view seg) {
    if (seg.empty() || seg == ".") return;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      return;
    }
    segs.push_back(seg);
  });
  std::string out;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  return out;
}

RelMap rels(const Archive& a, std::string_view source) {
  RelMap map;
  size_t slash = source.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : source.substr(0, slash);
  std::string_view file = slash == std::string_view::npos ? source : source.substr(slash + 1);
  auto bytes = zip_read(a, fmt::format("{}/_rels/{}.rels", folder, file));
  if (!bytes) return map;
  XmlReader r(*bytes);
  while (auto e = r.next()) {
    if (!e->element() || e->local() != "Relationship") continue;
    if (attr(*e, "TargetMode") == "External") continue;
    std::string target = attr(*e, "Target").value_or("");
    map[attr(*e, "Id").value_or("")] = resolve_target(folder, target);
  }
  return map;
}

std::vector<std::string> numbered_names(const std::vector<std::string>& names, std::string_view prefix) {
  std::vector<std::pair<uint32_t, std::string>> kept;
  for (const auto& n : names) {
    if (n.size() < prefix.size() + 4 || !n.starts_with(prefix) || !n.ends_with(".xml")) continue;
    std::string_view mid = std::string_view(n).substr(prefix.size(), n.size() - prefix.size() - 4);
    if (auto v = parse_u32(mid)) kept.emplace_back(*v, n);
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> out;
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

std::vector<std::string> numbered(const Archive& a, std::string_view prefix) {
  return numbered_names(a.names(), prefix);
}

std::optional<Pic> related_pic(const Archive& a, const RelMap& map, std::string_view id, PicCache& cache) {
  auto it = map.find(std::string(id));
  if (it == map.end()) return std::nullopt;
  auto c = cache.find(it->second);
  if (c != cache.end()) {
    if (!c->second) return std::nullopt;
    Pic again = *c->second;
    again.id = NEXT_PIC.fetch_add(1);
    return again;
  }
  auto bytes = zip_read(a, it->second);
  std::optional<Pic> made = bytes ? pic(std::move(*bytes)) : std::nullopt;
  cache.emplace(it->second, made);
  return made;
}

Parsed parse_zip(std::string_view ext, std::span<const uint8_t> bytes) {
  auto opened = Archive::open(bytes);
  if (auto* why = std::get_if<std::string>(&opened)) return corrupt(*why);
  const Archive& a = std::get<Archive>(opened);
  Blocks out;
  if (ext == "docx") {
    auto main = zip_read(a, "word/document.xml");
    if (!main) return std::string(CORRUPT);
    RelMap map = rels(a, "word/document.xml");
    Numbering numbering = read_numbering(zip_read_or_empty(a, "word/numbering.xml"),
                                         zip_read_or_empty(a, "word/styles.xml"));
    PicCache cache;
    PicLookup lookup = [&](std::string_view id) -> std::optional<Pic> {
      if (map.empty()) return std::nullopt;
      return related_pic(a, map, id, cache);
    };
    xml_blocks(*main, out, Mode::WordProcessing, numbering, lookup);
  } else if (ext == "pptx") {
    pptx(a, out);
  } else if (ext == "xlsx") {
    xlsx(a, out);
  } else {
    auto content = zip_read(a, "content.xml");
    if (!content) return std::string(CORRUPT);
    Numbering none;
    xml_blocks(*content, out, Mode::OpenDocument, none, [](std::string_view) { return std::nullopt; });
  }
  return out;
}

}  // namespace quorlin_viewer::office
