// The viewer's application state and the operations on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quorlin-viewer/content.hpp"
#include "quorlin-viewer/opts.hpp"
#include "quorlin-viewer/ui.hpp"

namespace quorlin_viewer {

struct App {
  Content content;
  Opts opts;
  std::optional<std::string> notices;
  std::optional<std::string> sock;
  size_t index = 0;
  float zoom = 1.0f;
  bool fullscreen = false;
  bool show_about = false;
  uint8_t fit = 0;
  uint8_t rotation = 0;

  // Builds the state with the first file's preview (the creation callback).
  static App create(ui::Ctx& ctx, Opts opts);

  // Moves to the previous (-1) or next (+1) file, wrapping around.
  void go(ui::Ctx& ctx, int step);
  // Moves within a PDF document.
  void go_page(ui::Ctx& ctx, int step);
  // Sends "MARK" or "RECOVER" for the current file to the host.
  void cmd(std::string_view word) const;

  // The toolbar's view commands.
  void zoom_in();
  void zoom_out();
  void actual_size();
  void rotate(int quarter_turns);

  // The frame and its parts.
  void ui(ui::Ctx& ctx);
  void menu(ui::Ctx& ctx);
  void toolbar(ui::Ctx& ctx);
  void status() const;
  void body(ui::Ctx& ctx);
  // The picture view of an image or a PDF page; stores the zoom it used.
  void image(const std::vector<Tile>& tiles, uint32_t width, uint32_t height);
  void help_windows();

  const std::string& path() const { return opts.files[index]; }
};

// "Quorlin Viewer - {}" with the path's last component.
std::string window_title(const std::string& path);

// The host socket: an absolute -srv value, else quorlin-viewer.sock in the
// runtime directory, else none.
std::optional<std::string> socket_path(const std::optional<std::string>& srv,
                                       const char* runtime_dir);

// The status line's text for a path and its preview.
std::string status_text(const App& app);

}  // namespace quorlin_viewer
