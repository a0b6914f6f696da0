// Translations, icons and legal notices from the asset bundle.
#include "quorlin-viewer/tr.hpp"

#include <fmt/format.h>

#include <optional>

#include "assets/assets.hpp"

namespace quorlin_viewer {
namespace {

std::optional<std::string>& lang_cell() {
  static std::optional<std::string> cell;
  return cell;
}

}  // namespace

void set_lang(std::string lang) {
  // Only the first call takes effect: once the cell is filled, a later call changes nothing.
  if (!lang_cell()) lang_cell() = std::move(lang);
}

const std::string& lang() {
  // A static empty string, so the returned reference stays valid even before a language is set.
  static const std::string none;
  return lang_cell() ? *lang_cell() : none;
}

std::string tr(std::string_view context, std::string_view source) {
  return tr_in(lang_cell() ? &*lang_cell() : nullptr, context, source);
}

std::string tr_in(const std::string* lang, std::string_view context, std::string_view source) {
  std::string_view chosen = source;
  std::optional<std::string_view> found;
  if (lang) {
    const std::string& l = *lang;
    // For the language "de" the catalogue looked up is "share/de/quorlin-viewer_de".
    found = quorlin_assets::tr(fmt::format("share/{}/quorlin-viewer_{}", l, l), context, source);
    // An entry that exists but is empty counts as untranslated, so the source text stays.
    if (found && !found->empty()) chosen = *found;
  }
  std::string out;
  out.reserve(chosen.size());
  for (char c : chosen) {
    // Drops each "&", doubled ones too: "&Open" gives "Open" and "A && B" gives "A  B".
    if (c != '&') out += c;
  }
  return out;
}

ui::ImageSource icon(std::string_view name) {
  auto bytes = quorlin_assets::get(fmt::format("resources/viewer/{}", name));
  // The address doubles as the key under which ui::texture_of caches the decoded picture, so one
  // name must stand for one set of bytes.
  return {fmt::format("bytes://{}", name), bytes.value_or(std::span<const uint8_t>{})};
}

std::string legal_notices() {
  if (auto t = quorlin_assets::text("legal/third-party.txt")) return *t;
  return "Can not read legal notices file.\nReinstall Application to solve this problem.";
}

}  // namespace quorlin_viewer
