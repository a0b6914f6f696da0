// The card frame and tool buttons the frame is built from: the shared theme
// module's pieces when it is part of the build, plain ones otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "quorlin-viewer/ui.hpp"

namespace quorlin_viewer::shell {

// Installs the looks (dark, light, or the system's choice when none).
void apply_theme(ui::Ctx& ctx, std::optional<bool> dark);

// The card frame filling the available area around `contents`.
void card(const std::function<void()>& contents);

// A frameless button of at least 32 points in height with a 20 × 20 icon,
// the label beside it when `show_text`, and the label as tooltip.
bool tool_button(const std::optional<ui::ImageSource>& icon, const std::string& label, bool show_text);

}  // namespace quorlin_viewer::shell
