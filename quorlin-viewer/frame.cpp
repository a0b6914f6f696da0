// The frame: menu bar, toolbar and status line around the preview card,
// the PDF page keys and the Help windows.
#include <imgui_internal.h>

#include <fmt/format.h>

#include "quorlin-viewer/app.hpp"
#include "quorlin-viewer/shell.hpp"
#include "quorlin-viewer/tr.hpp"

namespace quorlin_viewer {
namespace {

constexpr ImGuiWindowFlags PANEL = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

bool zoomable(const Content& c) {
  return std::holds_alternative<Image>(c) || std::holds_alternative<Pdf>(c);
}

void separator() {
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
}

// A selectable button showing only its icon, with the text as tooltip.
bool selectable_icon(const char* id, bool selected, const ui::ImageSource& ic, const std::string& tip) {
  ImVec2 start = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::Selectable(id, selected, 0, {20.0f + 8.0f, 32.0f});
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip.c_str());
  if (ImTextureID tex = ui::texture_of(ic)) {
    ImVec2 p{start.x + 4.0f, start.y + 6.0f};
    ImGui::GetWindowDrawList()->AddImage(tex, p, {p.x + 20, p.y + 20}, {0, 0}, {1, 1},
                                         IM_COL32(255, 255, 255, static_cast<int>(255 * ImGui::GetStyle().Alpha)));
  }
  return clicked;
}

bool tool(const char* icon_name, std::string_view context, std::string_view source, bool text) {
  return shell::tool_button(icon(icon_name), tr(context, source), text);
}

}  // namespace

void App::toolbar(ui::Ctx& ctx) {
  bool first = true;
  auto next = [&] {
    if (!first) ImGui::SameLine();
    first = false;
  };
  if (opts.navigation) {
    next();
    if (tool("menu-previous.png", "MainWindow", "Previous", true)) go(ctx, -1);
    next();
    if (tool("menu-next.png", "MainWindow", "Next", true)) go(ctx, +1);
    separator();
  }
  if (opts.select) {
    next();
    if (tool("menu-mark.png", "MainWindow", "Mark", true)) cmd("MARK");
    next();
    if (tool("menu-recover.png", "MainWindow", "Recover", true)) cmd("RECOVER");
    separator();
  }
  if (auto* pdf = std::get_if<Pdf>(&content)) {
    int step = 0;
    uint32_t page = pdf->page, count = pdf->page_count;
    next();
    ImGui::BeginDisabled(page == 0);
    if (tool("back-button", "XpdfViewer", "Previous page", false)) step = -1;
    ImGui::EndDisabled();
    next();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(fmt::format("{} / {}", page + 1, count).c_str());
    if (ImGui::IsItemHovered()) {
      ImGui::SetTooltip("%s", fmt::format("{} / {}", tr("XpdfViewer", "Current page number"),
                                          tr("XpdfViewer", "Page count")).c_str());
    }
    next();
    ImGui::BeginDisabled(page + 1 >= count);
    if (tool("forward-button", "XpdfViewer", "Next page", false)) step = +1;
    ImGui::EndDisabled();
    if (step != 0) go_page(ctx, step);
    separator();
  }
  ImGui::BeginDisabled(!zoomable(content));
  next();
  if (tool("zoom-in.png", "ImagePreviewWindow", "Zoom &In (25%)", false)) zoom_in();
  next();
  if (tool("zoom-out.png", "ImagePreviewWindow", "Zoom &Out (25%)", false)) zoom_out();
  next();
  if (selectable_icon("##fitpage", fit == 0, icon(fit == 0 ? "fitPageOn-button" : "fitPage-button"),
                      tr("XpdfViewer", "Fit page to window"))) {
    fit = 0;
  }
  next();
  if (selectable_icon("##fitwidth", fit == 1, icon(fit == 1 ? "fitWidthOn-button" : "fitWidth-button"),
                      tr("XpdfViewer", "Fit page width to window"))) {
    fit = 1;
  }
  next();
  if (tool("menu-actual-size.png", "ImagePreviewWindow", "&Actual Size", false)) actual_size();
  separator();
  if (tool("rotate-clockwise", "ImagePreviewWindow", "Rotate Clockwise", false)) rotate(+1);
  next();
  if (tool("rotate-counterclockwise", "ImagePreviewWindow", "Rotate Counterclockwise", false)) rotate(-1);
  ImGui::EndDisabled();
  separator();
  if (selectable_icon("##fullscreen", fullscreen, icon("menu-full-screen"),
                      tr("ImagePreviewWindow", "Full &Screen"))) {
    fullscreen = !fullscreen;
    ui::set_fullscreen(ctx, fullscreen);
  }
}

void App::status() const {
  ImU32 colour = ui::dark() ? IM_COL32(168, 174, 184, 255) : IM_COL32(96, 102, 112, 255);
  ui::label(ui::TextStyle::Small, status_text(*this), colour);
}

void App::ui(ui::Ctx& ctx) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::Begin("root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_MenuBar |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoSavedSettings | PANEL);
  ImGui::PopStyleVar(3);

  // 1. The menu bar.
  if (ImGui::BeginMenuBar()) {
    menu(ctx);
    ImGui::EndMenuBar();
  }
  const ImGuiStyle& st = ImGui::GetStyle();
  float width = ImGui::GetContentRegionAvail().x;
  // 2. The toolbar, one row that does not wrap.
  float bar_h = 32.0f + 2 * 4.0f;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {8, 4});
  ImGui::BeginChild("toolbar", {width, bar_h}, false, PANEL | ImGuiWindowFlags_AlwaysUseWindowPadding);
  toolbar(ctx);
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::Separator();
  // 3. The status line at the bottom, placed before the central panel.
  ImVec2 central_pos = ImGui::GetCursorPos();
  float status_h = ui::text_height(ui::TextStyle::Small) + 2 * 4.0f;
  float central_h = std::max(0.0f, ImGui::GetContentRegionAvail().y - status_h - st.ItemSpacing.y);
  ImGui::SetCursorPos({central_pos.x, central_pos.y + central_h + st.ItemSpacing.y});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {8, 4});
  ImGui::BeginChild("status", {width, status_h}, false, PANEL | ImGuiWindowFlags_AlwaysUseWindowPadding);
  status();
  ImGui::EndChild();
  ImGui::PopStyleVar();
  // 4. The central panel with the card around the preview.
  ImGui::SetCursorPos(central_pos);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {8, 8});
  ImGui::BeginChild("central", {width, central_h}, false, PANEL | ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  shell::card([&] { body(ctx); });
  ImGui::EndChild();
  ImGui::End();

  // 5. PDF page keys while no widget takes keyboard input.
  if (std::holds_alternative<Pdf>(content) && !ImGui::GetIO().WantTextInput) {
    bool down = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_PageDown));
    bool up = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_PageUp));
    if (down) {
      go_page(ctx, +1);
    } else if (up) {
      go_page(ctx, -1);
    }
  }
  // 6 and 7. The Help windows.
  help_windows();
}

}  // namespace quorlin_viewer
