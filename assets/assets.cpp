// Lookups over the bundle's tables, which the build emits sorted.
#include "assets/assets.hpp"

#include <algorithm>
#include <tuple>

#include "ui/utf.hpp"

namespace quorlin_assets {
namespace data {
extern const std::span<const Group> GROUPS;
}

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
  return quorlin_ui::lossy_utf8({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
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
