// Card and tool buttons: the theme's when it is built in.
#include "quorlin-viewer/shell.hpp"

#include <imgui_internal.h>

#if QUORLIN_VIEWER_HAVE_THEME
#include "quorlin-viewer/theme.hpp"
#endif

namespace quorlin_viewer::shell {

#if QUORLIN_VIEWER_HAVE_THEME

void apply_theme(ui::Ctx&, std::optional<bool> dark) { theme::apply(ImGui::GetCurrentContext(), dark); }

void card(const std::function<void()>& contents) {
  theme::card("card", contents, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
}

bool tool_button(const std::optional<ui::ImageSource>& icon, const std::string& label, bool show_text) {
  ImTextureID tex = icon ? ui::texture_of(*icon) : ImTextureID{};
  return theme::tool_button(tex, label.c_str(), show_text).clicked;
}

#else

void apply_theme(ui::Ctx&, std::optional<bool> dark) {
  if (dark.value_or(false)) {
    ImGui::StyleColorsDark();
  } else {
    ImGui::StyleColorsLight();
  }
}

void card(const std::function<void()>& contents) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::GetStyleColorVec4(ImGuiCol_PopupBg));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {12, 12});
  ImGui::BeginChild("card", ImGui::GetContentRegionAvail(), true,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                        ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  contents();
  ImGui::EndChild();
}

bool tool_button(const std::optional<ui::ImageSource>& icon, const std::string& label, bool show_text) {
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  if (win->SkipItems) return false;
  const ImGuiStyle& st = ImGui::GetStyle();
  ImGuiID id = win->GetID(label.c_str());
  bool with_text = !icon || show_text;
  ImVec2 text_size = with_text ? ImGui::CalcTextSize(label.c_str()) : ImVec2{0, 0};
  float icon_w = icon ? 20.0f : 0.0f;
  float gap = icon && with_text ? 6.0f : 0.0f;
  ImVec2 size{icon_w + gap + text_size.x + 2 * 6.0f, std::max(32.0f, text_size.y + 2 * st.FramePadding.y)};
  ImVec2 pos = win->DC.CursorPos;
  ImRect bb(pos, {pos.x + size.x, pos.y + size.y});
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, id)) return false;
  bool hovered = false, held = false;
  bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  if (hovered || held) {
    win->DrawList->AddRectFilled(bb.Min, bb.Max,
                                 ImGui::GetColorU32(held ? ImGuiCol_ButtonActive : ImGuiCol_ButtonHovered),
                                 6.0f);
  }
  float x = bb.Min.x + 6.0f;
  if (icon) {
    ImTextureID tex = ui::texture_of(*icon);
    ImVec2 p{x, bb.Min.y + (size.y - 20.0f) / 2};
    ImU32 tint = IM_COL32(255, 255, 255, static_cast<int>(255 * st.Alpha));
    if (tex) win->DrawList->AddImage(tex, p, {p.x + 20, p.y + 20}, {0, 0}, {1, 1}, tint);
    x += 20.0f + gap;
  }
  if (with_text) {
    win->DrawList->AddText({x, bb.Min.y + (size.y - text_size.y) / 2}, ImGui::GetColorU32(ImGuiCol_Text),
                           label.c_str());
  }
  if (hovered) ImGui::SetTooltip("%s", label.c_str());
  return pressed;
}

#endif

}  // namespace quorlin_viewer::shell
