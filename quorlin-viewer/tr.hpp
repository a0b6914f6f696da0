// Interface texts in the chosen language, icons and the legal notices, all
// from the asset bundle compiled into the program.
#pragma once

#include <string>
#include <string_view>

#include "quorlin-viewer/ui.hpp"

namespace quorlin_viewer {

// The interface language code; set once at start from the command line.
void set_lang(std::string lang);
const std::string& lang();

// The translation of (context, source) in the language's catalogue, or the
// source itself; every "&" accelerator mark removed.
std::string tr(std::string_view context, std::string_view source);
// The same lookup for an explicit language (none: no translation).
std::string tr_in(const std::string* lang, std::string_view context, std::string_view source);

// The bundle's icon "resources/viewer/{name}" as the image "bytes://{name}"
// (no bytes when the bundle lacks it).
ui::ImageSource icon(std::string_view name);

// The legal notices text, or a fixed message when the bundle lacks it.
std::string legal_notices();

}  // namespace quorlin_viewer
