// The media page: frames pumped from the video engine when due, the end
// of the media, Space and the wheel, the picture, the seek bar, the
// controls and, without video, the information and the waveform.
#include <algorithm>
#include <cmath>

#include "quorlin-viewer/media/preview.hpp"
#include "quorlin-viewer/media/waveform.hpp"
#include "quorlin-viewer/player.hpp"
#include "quorlin-viewer/theme.hpp"
#include "quorlin-viewer/tiles.hpp"
#include "quorlin-viewer/tr.hpp"

namespace quorlin_viewer::media {

namespace {

// Runs and draws the media page once per interface frame. page first lets pump move due video
// frames into the player's picture and stop playback at the end, then handles input, and only then
// paints, so a new picture shows in the same pass. Seek bar and controls follow; without video
// come the error, the information table and the waveform. All steps share the one MediaPlayer.
void pump(ui::Ctx& ctx, MediaPlayer& p) {
  if (p.state != MediaPlayer::State::Playing) return;
  double clock = p.position();
  if (p.video) {
    uint64_t g = p.video->generation();
    // Read before the queue is drained: a flag that turns true during the loop takes effect on the
    // next call, after another drain.
    bool f = p.video->finished();
    for (;;) {
      if (!p.pending) {
        auto fr = p.video->try_frame();
        if (!fr) break;
        if (fr->generation != g) continue;
        p.pending = std::move(*fr);
      }
      // A frame that is not due stays in pending: at clock 2.00 one stamped 2.04 waits for a later
      // call. Of several due frames the last one stays visible.
      if (p.pending->time > clock) break;
      video::Frame fr = std::move(*p.pending);
      p.pending.reset();
      if (fits(fr.width, fr.height) && fr.rgba.size() >= fr.width * fr.height * 4) {
        Picture pic{static_cast<uint32_t>(fr.width), static_cast<uint32_t>(fr.height), std::move(fr.rgba)};
        Tiled t = tiles(ctx, "video", pic);
        p.picture = MediaPlayer::Picture{std::move(t.tiles), t.width, t.height};
      }
    }
    // The end is reached once the engine is done and every frame is shown.
    if (f && !p.pending && (!p.audio || clock >= p.duration)) p.stop();
  } else if (p.duration > 0 && clock >= p.duration) {
    p.stop();
  }
  // Asks for another pass within 10 ms, so the next frame is fetched even without user input.
  if (p.state == MediaPlayer::State::Playing) ui::request_repaint_after(ctx, 0.01);
}

void input(MediaPlayer& p, ImVec2 min, ImVec2 max) {
  ImGuiIO& io = ImGui::GetIO();
  // Space is left alone while a text field has the keyboard, and holding the key does not toggle
  // repeatedly.
  if (!io.WantTextInput && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false)) p.play_pause();
  // The toolkit counts wheel notches; a notch is taken as 50 points.
  float wheel = io.MouseWheel * 50.0f;
  bool inside = io.MousePos.x >= min.x && io.MousePos.x < max.x && io.MousePos.y >= min.y && io.MousePos.y < max.y;
  if (wheel != 0 && inside) {
    // One notch is 2 volume points, so 50 becomes 52.
    p.volume = std::clamp(p.volume + wheel / 50.0f * 2.0f, 0.0f, 100.0f);
    p.store_factor();
  }
}

void picture(MediaPlayer& p) {
  ImVec2 avail = ImGui::GetContentRegionAvail();
  // Keeps 64 points free for the seek bar and controls, but never goes below 32 in height.
  ImVec2 size(avail.x, std::max(avail.y - 64, 32.0f));
  ImVec2 a = ImGui::GetCursorScreenPos();
  // Drawing through the draw list does not move the layout cursor, so the area is reserved here.
  ImGui::Dummy(size);
  ImVec2 b(a.x + size.x, a.y + size.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, IM_COL32(0, 0, 0, 255));
  if (!p.picture || p.picture->width == 0 || p.picture->height == 0) return;
  // The smaller ratio fits the whole picture: 1600x900 in 800x600 gives min(0.5, 0.67) and is
  // drawn as 800x450.
  float sx = size.x / float(p.picture->width), sy = size.y / float(p.picture->height);
  float scale = std::isnan(sy) ? sx : std::min(sx, sy);
  dl->PushClipRect(a, b, true);
  paint_tiles(dl, ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2), scale, p.picture->tiles, p.picture->width,
              p.picture->height, 0);
  dl->PopClipRect();
}

void waveform_view(WaveformCell& cell) {
  // Held until the drawing is done, since pts refers to the vector inside the cell.
  std::lock_guard g(cell.lock);
  if (!cell.points) {
    ImGui::TextUnformatted(tr("MainWindow", "Loading...").c_str());
    return;
  }
  const std::vector<float>& pts = *cell.points;
  if (pts.empty()) return;
  float w = ImGui::GetContentRegionAvail().x, h = 160;
  ImVec2 a = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, h));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  theme::Palette look = theme::palette(ui::dark());
  dl->AddRectFilled(a, ImVec2(a.x + w, a.y + h), look.extreme_bg.u32());
  // Strokes are at least one point wide: 640 values over 320 points have a step of 0.5 and
  // overlap.
  float step = w / float(pts.size()), stroke = std::max(step, 1.0f), mid = a.y + h / 2;
  ImU32 colour = look.accent.u32();  // the look's hyperlink colour
  for (size_t i = 0; i < pts.size(); ++i) {
    float x = a.x + float(i) * step, half = pts[i] * h * 0.5f;
    dl->AddLine(ImVec2(x, mid - half), ImVec2(x, mid + half), colour, stroke);
  }
}

}  // namespace

void page(ui::Ctx& ctx, Media& m) {
  if (!m.player) return;
  MediaPlayer& p = *m.player;
  ImVec2 min = ImGui::GetCursorScreenPos(), avail = ImGui::GetContentRegionAvail();
  pump(ctx, p);
  input(p, min, ImVec2(min.x + avail.x, min.y + avail.y));
  if (p.has_video) picture(p);
  double clock = p.position();
  float v = static_cast<float>(std::min(clock, std::max(p.duration, 0.0)));
  // The slider writes the dragged position into v, so the controls get the value from before.
  float shown = v;
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
  ImGui::BeginDisabled(!(p.duration > 0));
  // Keeps the slider's range from being empty when the duration is 0.
  float top = static_cast<float>(std::max(p.duration, 0.001));
  if (ImGui::SliderFloat("##seek", &v, 0.0f, top, "") && p.state == MediaPlayer::State::Playing) p.seek(v);
  ImGui::EndDisabled();
  p.ui(shown);
  if (p.has_video) return;
  if (p.error) ui::weak_label(*p.error);
  if (ImGui::BeginTable("media", 2, ImGuiTableFlags_RowBg)) {
    for (const auto& [label, value] : m.info) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ui::label(ui::TextStyle::Button, label);
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(value.c_str());
    }
    ImGui::EndTable();
  }
  ImGui::Dummy(ImVec2(0, 8));
  if (m.waveform) waveform_view(*m.waveform);
}

}  // namespace quorlin_viewer::media
