// The dialog's frame function without a window: a Dear ImGui context with
// simulated pointer clicks, and the actions it asks for recorded.
#include "quorlin-report/dialog.hpp"
#include "quorlin-report/mail.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace quorlin_report;

namespace {

struct Recorder : Actions {
    std::vector<std::string> copied, opened;
    int closed = 0;
    void copy(const std::string& t) override { copied.push_back(t); }
    void close() override { ++closed; }
    void open_url(const std::string& u) override { opened.push_back(u); }
};

struct Harness {
    ImGuiContext* ctx = ImGui::CreateContext();
    Dialog d;
    Recorder rec;
    float accent_x0 = 0, accent_x1 = 0, accent_y = 0;

    explicit Harness(Dialog dialog, bool dark = false) : d(std::move(dialog)) {
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(720, 560);
        io.DeltaTime = 1.f / 60.f;
        theme::apply(ctx, dark);
        unsigned char* px;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        frame();
        frame();
    }
    ~Harness() { ImGui::DestroyContext(ctx); }

    void frame() {
        ImGui::NewFrame();
        d.ui(rec);
        ImGui::Render();
        // Where the accent fill of the primary button lies.
        const ImU32 accent = theme::current().accent.u32();
        float x0 = 1e9f, x1 = -1, y0 = 1e9f, y1 = -1;
        ImDrawData* dd = ImGui::GetDrawData();
        for (int l = 0; l < dd->CmdListsCount; ++l)
            for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
                if (v.col == accent) {
                    x0 = std::min(x0, v.pos.x), x1 = std::max(x1, v.pos.x);
                    y0 = std::min(y0, v.pos.y), y1 = std::max(y1, v.pos.y);
                }
        accent_x0 = x0, accent_x1 = x1, accent_y = (y0 + y1) / 2;
    }
    void click(float x, float y) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
    }
};

Dialog dialog(bool no_support) {
    Opts o;
    o.product = "A&B";
    o.mail = "help+crash@example.com";
    o.no_support = no_support;
    return Dialog{o, "report + text\nline 2\n"};
}

}  // namespace

TEST(ReportDialog, ButtonsFromTheRight) {
    Harness h(dialog(false));
    ASSERT_GT(h.accent_x1, 0);
    EXPECT_NEAR(h.accent_x1, 720 - 8, 1.5);
    EXPECT_NEAR(h.accent_y, 560 - 6 - 15, 1.5);
    const float copy_x0 = h.accent_x0;

    // Copy report, twice: the same text.
    h.click((h.accent_x0 + h.accent_x1) / 2, h.accent_y);
    h.click((h.accent_x0 + h.accent_x1) / 2, h.accent_y);
    EXPECT_EQ(h.rec.copied, (std::vector<std::string>{h.d.report, h.d.report}));
    // Compose email...: the mail link with every part encoded.
    h.click(copy_x0 - 8 - 92 - 8 - 20, h.accent_y);
    ASSERT_EQ(h.rec.opened.size(), 1u);
    EXPECT_EQ(h.rec.opened[0],
              "mailto:help%2Bcrash%40example.com?subject=A%26B%20crash%20report&body=report%20%2B%20text%0Aline%202%0A");
    EXPECT_EQ(h.rec.closed, 0);
    // Close.
    h.click(copy_x0 - 8 - 46, h.accent_y);
    EXPECT_EQ(h.rec.closed, 1);
    EXPECT_EQ(h.rec.copied.size(), 2u);
}

TEST(ReportDialog, NoSupportKeepsCopyAndCloseInPlace) {
    float with_support_x0 = 0;
    {
        Harness h(dialog(false));
        with_support_x0 = h.accent_x0;
    }
    Harness h(dialog(true), true);
    EXPECT_FLOAT_EQ(h.accent_x0, with_support_x0);
    h.click(h.accent_x0 - 8 - 92 - 8 - 20, h.accent_y);
    EXPECT_TRUE(h.rec.opened.empty());
    h.click(h.accent_x0 - 8 - 46, h.accent_y);
    EXPECT_EQ(h.rec.closed, 1);
    EXPECT_EQ(h.d.support_text(),
              "Copy report puts the text on the clipboard for an email to help+crash@example.com; Compose email opens "
              "your email client with it filled in.");
}
