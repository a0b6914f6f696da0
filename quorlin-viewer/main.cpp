// quorlin-viewer: previews found files for the host application.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assets/assets.hpp"
#include "quorlin-viewer/app.hpp"
#include "quorlin-viewer/media/waveform.hpp"
#include "quorlin-viewer/shell.hpp"
#include "quorlin-viewer/tr.hpp"

namespace quorlin_viewer {
namespace {

// Every character the translations use, so the fonts carry their glyphs.
std::string catalogue_glyphs() {
  std::string all;
  for (const auto& group : quorlin_assets::groups()) {
    for (const auto& cat : group.catalogues) {
      // Only catalogues with this text in their name count, which keeps other programs'
      // translations out of the glyph set.
      if (cat.name.find("quorlin-viewer_") == std::string_view::npos) continue;
      for (const auto& e : cat.entries) all += e.translation;
    }
  }
  return all;
}

int main(std::span<const std::string> args) {
  // Parsing yields either an `Exit`, with its texts and status, or the options to run with.
  auto parsed = parse_args(args);
  if (auto* exit = std::get_if<Exit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  Opts opts = std::get<Opts>(std::move(parsed));
  set_lang(opts.lang);

  ui::WindowOptions wo;
  wo.app_name = "Quorlin Viewer";
  // Reads the first file name while `opts` is still whole; `create` moves the options away later.
  wo.title = window_title(opts.files.front());
  wo.icon_png = quorlin_assets::get("icons/quorlin-viewer_256.png").value_or(std::span<const uint8_t>{});

  std::optional<bool> theme = opts.theme;
  // Holds `opts` by reference, so `opts` has to outlive `run_native`, and moves from it, so a
  // second call would find it emptied. The theme is held as a copy of its own.
  auto create = [&opts, theme](ui::Ctx& ctx) -> ui::Frame {
    const std::string& l = lang();
    bool cjk = l == "ja" || l == "zhcn" || l == "zhhk";
    if (auto err = ui::load_fonts(catalogue_glyphs(), cjk)) std::fprintf(stderr, "quorlin-viewer: %s\n", err->c_str());
    shell::apply_theme(ctx, theme);
    auto app = std::make_shared<App>(App::create(ctx, std::move(opts)));
    // The frame function shares ownership of the `App`, which keeps it alive while the window
    // draws.
    return [app](ui::Ctx& c) { app->ui(c); };
  };
  auto err = ui::run_native(wo, create);
  // Waveforms still being computed stop before the program's state goes.
  media::end_waveform_threads();
  if (err) {
    std::fputs(fmt::format("quorlin-viewer: {}\n", *err).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace quorlin_viewer

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return quorlin_viewer::main(args);
}
