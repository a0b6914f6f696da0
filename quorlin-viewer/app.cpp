// Application state: creation, moving between files and pages, host actions.
#include "quorlin-viewer/app.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "quorlin-viewer/host.hpp"
#include "quorlin-viewer/kinds.hpp"
#include "quorlin-viewer/load.hpp"
#include "quorlin-viewer/pdf.hpp"

namespace quorlin_viewer {

std::string window_title(const std::string& path) {
  return fmt::format("Quorlin Viewer - {}", file_name(path));
}

std::optional<std::string> socket_path(const std::optional<std::string>& srv,
                                       const char* runtime_dir) {
  if (srv && !srv->empty() && (*srv)[0] == '/') return *srv;
  if (runtime_dir) {
    std::string dir = runtime_dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + "quorlin-viewer.sock";
  }
  return std::nullopt;
}

App App::create(ui::Ctx& ctx, Opts opts) {
  App app;
  app.content = load(ctx, opts.files.front());
  app.sock = socket_path(opts.srv, std::getenv("XDG_RUNTIME_DIR"));
  app.opts = std::move(opts);
  return app;
}

void App::go(ui::Ctx& ctx, int step) {
  auto n = static_cast<int64_t>(opts.files.size());
  int64_t next = (static_cast<int64_t>(index) + step) % n;
  if (next < 0) next += n;
  index = static_cast<size_t>(next);
  content = Message{};  // drop the old preview (and its open file) before reading the next
  content = load(ctx, path());
  zoom = 1.0f;
  rotation = 0;
  ui::set_title(ctx, window_title(path()));
}

void App::go_page(ui::Ctx& ctx, int step) {
  auto* pdf = std::get_if<Pdf>(&content);
  if (!pdf || pdf->page_count == 0) return;
  int64_t target = std::clamp<int64_t>(int64_t{pdf->page} + step, 0, int64_t{pdf->page_count} - 1);
  if (target == pdf->page) return;
  auto page = pdf_page(ctx, *pdf, static_cast<uint32_t>(target));
  if (!page) return;
  pdf->page = static_cast<uint32_t>(target);
  pdf->tiles = std::move(page->tiles);
  pdf->width = page->width;
  pdf->height = page->height;
}

void App::zoom_in() {
  fit = 2;
  zoom = std::min(zoom * 1.25f, 32.0f);
}

void App::zoom_out() {
  fit = 2;
  zoom = std::max(zoom / 1.25f, 0.01f);
}

void App::actual_size() {
  fit = 2;
  zoom = 1.0f;
}

void App::rotate(int quarter_turns) { rotation = static_cast<uint8_t>((rotation + 4 + quarter_turns) % 4); }

void App::cmd(std::string_view word) const { send_action(word, path(), sock); }

std::string status_text(const App& app) {
  const std::string& p = app.path();
  struct stat st{};
  uint64_t size = ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::string_view kind;
  if (std::holds_alternative<Text>(app.content)) {
    kind = "Text";
  } else if (std::holds_alternative<Hex>(app.content)) {
    kind = "Binary";
  } else {
    kind = kind_of(extension(p));
  }
  std::string out = fmt::format("{}  ·  {}  ·  {}", file_name(p), size_text(size), kind);
  if (std::holds_alternative<Image>(app.content) || std::holds_alternative<Pdf>(app.content)) {
    out += fmt::format("  ·  {:.0f}%", app.zoom * 100.0);
  }
  return out;
}

}  // namespace quorlin_viewer
