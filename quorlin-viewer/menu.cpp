// The menu bar and the two windows of the Help menu.
#include <imgui.h>

#include "quorlin-viewer/app.hpp"
#include "quorlin-viewer/tr.hpp"

namespace quorlin_viewer {
namespace {

// Menus and items are identified by their source text, so that the
// toolkit's state survives a translation that repeats a word.
bool begin_menu(std::string_view source) {
  std::string id = tr("MainWindow", source) + "###" + std::string(source);
  return ImGui::BeginMenu(id.c_str());
}

}  // namespace

void App::menu(ui::Ctx& ctx) {
  if (begin_menu("&File")) {
    if (opts.navigation) {
      if (ImGui::MenuItem(tr("MainWindow", "Previous").c_str())) go(ctx, -1);
      if (ImGui::MenuItem(tr("MainWindow", "Next").c_str())) go(ctx, +1);
    }
    if (ImGui::MenuItem(tr("MainWindow", "E&xit").c_str())) ui::close(ctx);
    ImGui::EndMenu();
  }
  if (opts.select && begin_menu("&Actions")) {
    if (ImGui::MenuItem(tr("MainWindow", "Mark").c_str())) cmd("MARK");
    if (ImGui::MenuItem(tr("MainWindow", "Recover").c_str())) cmd("RECOVER");
    ImGui::EndMenu();
  }
  if (begin_menu("&Help")) {
    if (ImGui::MenuItem(tr("CAboutDialog", "Third-Party Copyright Notices and Disclaimers").c_str())) {
      notices = legal_notices();
    }
    if (ImGui::MenuItem(tr("MainWindow", "About...").c_str())) show_about = true;
    ImGui::EndMenu();
  }
}

void App::help_windows() {
  if (notices) {
    bool open = true;
    std::string title = tr("CAboutDialog", "Third-Party Copyright Notices and Disclaimers") + "##notices";
    ImGui::SetNextWindowSize({700, 500}, ImGuiCond_FirstUseEver);
    if (ImGui::Begin(title.c_str(), &open)) {
      ImGui::BeginChild("notices-text", {0, 0}, false);
      ui::label(ui::TextStyle::Monospace, *notices);
      ImGui::EndChild();
    }
    ImGui::End();
    if (!open) notices.reset();
  }
  if (show_about) {
    if (ImGui::Begin("About Quorlin Viewer", &show_about,
                     ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize)) {
      ImGui::TextUnformatted("Quorlin Viewer 0.3.0 (build 8a26ae2)");
      ImGui::TextUnformatted("File previewer for Quorlin.");
    }
    ImGui::End();
  }
}

}  // namespace quorlin_viewer
