#include "quorlin-report/dialog.hpp"

#include "quorlin-report/mail.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

namespace quorlin_report {
namespace {

constexpr float kBottomSpace = 6.f;
constexpr float kRowHeight = 30.f;
constexpr float kPanelMargin = 8.f;
constexpr float kButtonSpacing = 8.f;
constexpr float kMinButtonWidth = 92.f;

ImVec4 muted() {
  return theme::dark() ? ImVec4(168 / 255.f, 174 / 255.f, 184 / 255.f, 1.f)
                       : ImVec4(96 / 255.f, 102 / 255.f, 112 / 255.f, 1.f);
}

float button_width(const char* text) {
  return std::max(kMinButtonWidth, ImGui::CalcTextSize(text).x + 2.f * ImGui::GetStyle().FramePadding.x);
}

// The bottom row, laid out from the right edge leftwards.
void buttons(const Dialog& d, Actions& act, float top, float width) {
  float right = width - kPanelMargin;
  const float y = top + kBottomSpace;
  auto place = [&](const char* text) {
    const float w = button_width(text);
    ImGui::SetCursorPos(ImVec2(right - w, y));
    right -= w + kButtonSpacing;
    return w;
  };
  place("Copy report");
  if (theme::primary("Copy report").clicked) act.copy(d.report);
  const float cw = place("Close");
  if (ImGui::Button("Close", ImVec2(cw, kRowHeight))) act.close();
  if (d.opts.no_support) return;
  const float mw = place("Compose email...");
  if (ImGui::Button("Compose email...", ImVec2(mw, kRowHeight)))
    act.open_url(mail_url(d.opts.mail, d.opts.product, d.report));
}

// The report as a read-only multi-line field, as large as its text so that
// the card around it scrolls both ways.
void report_view(const std::string& report) {
  ImGui::PushFont(theme::font(theme::TextStyle::Monospace));
  const ImGuiStyle& st = ImGui::GetStyle();
  const ImVec2 text = ImGui::CalcTextSize(report.data(), report.data() + report.size());
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 size(std::max(avail.x, text.x + 2.f * st.FramePadding.x + 8.f),
                    std::max(avail.y, text.y + 2.f * st.FramePadding.y + ImGui::GetTextLineHeight()));
  // Read-only: the buffer is never written, so the string's own storage
  // (with its terminating NUL) serves as the field's buffer.
  ImGui::InputTextMultiline("##report", const_cast<char*>(report.c_str()), report.size() + 1, size,
                            ImGuiInputTextFlags_ReadOnly);
  ImGui::PopFont();
}

void central(const Dialog& d, float height, float width) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kPanelMargin, kPanelMargin));
  ImGui::BeginChild("central", ImVec2(width, height), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0.f, 8.f));
  ImGui::PushFont(theme::font(theme::TextStyle::Heading));
  ImGui::TextUnformatted(heading_text);
  ImGui::PopFont();
  ImGui::PushStyleColor(ImGuiCol_Text, muted());
  ImGui::TextWrapped("%s", explanation_text);
  if (!d.opts.no_support) ImGui::TextWrapped("%s", d.support_text().c_str());
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0.f, 12.f - ImGui::GetStyle().ItemSpacing.y));
  theme::card(
      "report", [&] { report_view(d.report); }, ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::EndChild();
}

}  // namespace

std::string Dialog::support_text() const {
  return fmt::format(
      "Copy report puts the text on the clipboard for an email to {}; Compose email opens your email "
      "client with it filled in.",
      opts.mail);
}

void Dialog::ui(Actions& act) const {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0.f, 0.f));
  ImGui::SetNextWindowSize(display);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.f, 0.f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
  ImGui::Begin("Crash Report", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(3);
  const float panel_h = kBottomSpace + kRowHeight + kBottomSpace;
  const float top = std::max(0.f, display.y - panel_h);
  // Bottom panel first, so that its clicks are taken before the rest.
  buttons(*this, act, top, display.x);
  ImGui::GetWindowDrawList()->AddLine(ImVec2(0.f, top), ImVec2(display.x, top), ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::SetCursorPos(ImVec2(0.f, 0.f));
  central(*this, top, display.x);
  ImGui::End();
}

}  // namespace quorlin_report
