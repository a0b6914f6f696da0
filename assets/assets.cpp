// Lookups over the bundle's tables, which the build emits sorted.
#include "assets/assets.hpp"

#include <algorithm>
#include <tuple>
#include "quorlin-viewer/utf8.hpp"

namespace quorlin_assets {
namespace data {
extern const std::span<const Group> GROUPS;
}

namespace {

using quorlin_viewer::append_utf8;

// Length of a well-formed UTF-8 sequence at b[i], or 0 with `bad` set to
// the length of the maximal invalid subpart.
size_t seq(std::span<const uint8_t> b, size_t i, size_t& bad) {
  uint8_t c = b[i];
  bad = 1;
  if (c < 0x80) return 1;
  size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (len == 0) return 0;
  uint8_t lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  uint8_t hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  for (size_t k = 1; k < len; ++k) {
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (i + k >= b.size() || b[i + k] < l || b[i + k] > h) {
      bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::span<const Group> groups() { return data::GROUPS; }

std::optional<std::span<const uint8_t>> get(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const Group& g : groups()) {
    auto it = std::lower_bound(g.files.begin(), g.files.end(), path,
                               [](const File& f, std::string_view p) { return f.path < p; });
    if (it != g.files.end() && it->path == path) return it->contents;
  }
  return std::nullopt;
}

std::optional<std::string> text(std::string_view path) {
  auto bytes = get(path);
  if (!bytes) return std::nullopt;
  std::string out;
  out.reserve(bytes->size());
  for (size_t i = 0; i < bytes->size();) {
    size_t bad;
    size_t len = seq(*bytes, i, bad);
    if (len == 0) {
      append_utf8(out, 0xFFFD);
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(bytes->data() + i), len);
      i += len;
    }
  }
  return out;
}

std::optional<std::string_view> raw_tr(std::string_view catalogue, std::string_view context,
                                       std::string_view source) {
  for (const Group& g : groups()) {
    for (const Catalogue& c : g.catalogues) {
      if (c.name != catalogue) continue;
      auto key = std::tie(context, source);
      auto it = std::lower_bound(c.entries.begin(), c.entries.end(), key,
                                 [](const Entry& e, const auto& k) {
                                   return std::tie(e.context, e.source) < k;
                                 });
      if (it != c.entries.end() && it->context == context && it->source == source) return it->translation;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> tr(std::string_view catalogue, std::string_view context,
                                   std::string_view source) {
  auto t = raw_tr(catalogue, context, source);
  if (!t) return t;
  return t->substr(0, t->find('\x1f'));
}

}  // namespace quorlin_assets
