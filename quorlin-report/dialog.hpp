// The report window's content: heading, explanation, the report in a card,
// and the Copy / Close / Compose buttons.
#pragma once

#include "quorlin-report/opts.hpp"
#include "quorlin-viewer/theme.hpp"

#include <string>

namespace quorlin_report {

// The shared window theme, reached under the report program's name.
namespace theme = quorlin_viewer::theme;

// What the buttons do outside the window's drawing.
struct Actions {
  virtual ~Actions() = default;
  virtual void copy(const std::string& text) = 0;
  virtual void close() = 0;
  virtual void open_url(const std::string& url) = 0;
};

// Fixed texts of the window.
inline constexpr const char* heading_text = "Quorlin closed unexpectedly";
inline constexpr const char* explanation_text =
    "An error report was created. Sending it to us helps prevent this problem in future releases; it is "
    "treated as confidential and anonymous.";

// The window's state: the options and the finished report; never changed.
struct Dialog {
  Opts opts;
  std::string report;

  // The support sentence for opts.mail.
  std::string support_text() const;
  // Draws one frame into the current Dear ImGui context, covering its
  // whole display.
  void ui(Actions& act) const;
};

}  // namespace quorlin_report
