// The window toolkit as the viewer's code speaks of it, on top of Dear
// ImGui and SDL2: named text styles, the light or dark look in use,
// textures and images addressed "bytes://NAME", rich-text runs, window
// commands and repaint-after requests, and the native event loop.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin_viewer::ui {

enum class TextStyle : uint8_t { Small, Body, Button, Heading, Monospace };

// A GPU texture, released when the last copy is dropped.
class Texture {
 public:
  Texture() = default;
  // Uploads RGBA pixels; an empty texture when no window (GL context) exists.
  static Texture from_rgba(const uint8_t* rgba, int width, int height);
  ImTextureID id() const;
  int width() const { return width_; }
  int height() const { return height_; }
  explicit operator bool() const { return static_cast<bool>(name_); }

 private:
  std::shared_ptr<unsigned> name_;
  int width_ = 0, height_ = 0;
};

// The toolkit context handed to the program's code: the window commands
// asked for during a frame (carried out by the event loop after it) and
// the next repaint wanted. Without a window it only records the requests,
// so the program's state logic runs in tests.
struct Ctx {
  bool has_window = false;
  std::optional<std::string> title;
  std::optional<bool> fullscreen;
  bool close = false;
  std::optional<double> repaint_after;  // seconds from now
};

void set_title(Ctx& ctx, std::string title);
void set_fullscreen(Ctx& ctx, bool on);
void close(Ctx& ctx);
void request_repaint_after(Ctx& ctx, double seconds);
// Asks the event loop for a frame now; callable from any thread (nothing
// happens without a window).
void wake();

// The font of a text style (the toolkit default before fonts are loaded).
ImFont* font(TextStyle style);
float text_height(TextStyle style);
// A label in a text style, in the given colour or the look's text colour.
void label(TextStyle style, std::string_view text, std::optional<ImU32> colour = std::nullopt);
// The weak (dimmed) text of the look.
void weak_label(std::string_view text);

// True while the dark look is in use (decided from the look's window fill).
bool dark();

// An image source addressed "bytes://NAME" over constant bytes; decoded on
// first use and kept by address.
struct ImageSource {
  std::string uri;
  std::span<const uint8_t> bytes;
};
// The texture of a source, or none when its bytes do not decode.
ImTextureID texture_of(const ImageSource& source);
void image(const ImageSource& source, ImVec2 size);

// A run of rich text: its text in one style and colour.
struct Run {
  std::string text;
  TextStyle style = TextStyle::Body;
  std::optional<ImU32> colour;
  bool underline = false;
};
// Runs laid out one after another, wrapping at word breaks at `wrap_width`.
void rich_text(std::span<const Run> runs, float wrap_width);

// Rows drawn only while visible, in a region that scrolls in both ways.
// The vertical position is kept as a row index (any count of rows stays
// exact); `draw` gets the first row and the count to draw at the cursor.
void virtual_rows(const char* id, uint64_t rows, float row_height, float content_width,
                  uint64_t& top, const std::function<void(uint64_t first, uint64_t count)>& draw);

// Loads DejaVu Sans (and Noto CJK for the glyphs of Chinese and Japanese)
// through fontconfig at the text styles' sizes; `extra_glyphs` names
// further characters to carry, `cjk_language` says the interface is
// Chinese or Japanese. The error text when no Unicode font was found (the
// toolkit's own font is used then).
std::optional<std::string> load_fonts(std::string_view extra_glyphs = {}, bool cjk_language = false);

struct WindowOptions {
  std::string app_name;
  std::string title;
  int width = 900, height = 650;
  std::span<const uint8_t> icon_png;  // no icon when empty or undecodable
};

// Opens the window, calls `create` once before the first frame and its
// result for every frame until the window is closed. An error text when
// the window cannot be opened.
using Frame = std::function<void(Ctx&)>;
std::optional<std::string> run_native(const WindowOptions& options,
                                      const std::function<Frame(Ctx&)>& create);

}  // namespace quorlin_viewer::ui
