/*
 * Checks the colours the previews derive from a QPalette, the tint of each listed file kind, and
 * the logo image. The palettes are built by hand, so the results don't depend on the desktop's
 * theme.
 */
#include "preview/palette.h"

#include <gtest/gtest.h>

#include "preview_support.h"

namespace pw::preview {
namespace {

QPalette withWindow(QColor window) {
  QPalette palette;
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, window.lightnessF() < 0.5 ? Qt::white : Qt::black);
  palette.setColor(QPalette::Base, window);
  return palette;
}

// The tolerance of 0.003 is less than one step of an 8-bit channel (1/255, about 0.0039).
void expectRgb(const QColor& color, float r, float g, float b, float a) {
  EXPECT_NEAR(color.redF(), r, 0.003);
  EXPECT_NEAR(color.greenF(), g, 0.003);
  EXPECT_NEAR(color.blueF(), b, 0.003);
  EXPECT_NEAR(color.alphaF(), a, 0.003);
}

TEST(PaletteTest, TealAndHighlightFollowTheWindowLightness) {
  struct Case {
    QColor window;
    bool dark;
    float r, g, b;
  };
  // The two middle greys bracket the switch between dark and light: 0x6e / 255 is 0.43 and 0x80 /
  // 255 is 0.502.
  const Case cases[] = {
      {QColor(0x1e, 0x1e, 0x1e), true, 0.28f, 0.81f, 0.77f},
      {QColor(0x6e, 0x6e, 0x6e), true, 0.28f, 0.81f, 0.77f},  // lightness 0.43
      {QColor(0xf0, 0xf0, 0xf0), false, 0.015f, 0.48f, 0.48f},
      {QColor(0x80, 0x80, 0x80), false, 0.015f, 0.48f, 0.48f},  // 0.502: not dark
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.name().toStdString());
    QPalette palette = withWindow(c.window);
    EXPECT_EQ(isDark(palette), c.dark);
    expectRgb(teal(palette), c.r, c.g, c.b, 1.0f);
    expectRgb(highlight(palette), c.r, c.g, c.b, 0.14f);
    // Window and Base share one colour here, so these two lines don't show which role each
    // function reads.
    EXPECT_EQ(canvas(palette), c.window);
    EXPECT_EQ(surface(palette), c.window);
    EXPECT_EQ(ink(palette).rgb(), palette.color(QPalette::WindowText).rgb());
    EXPECT_LT(muted(palette).alphaF(), 1.0f);
  }
}

TEST(PaletteTest, KindTintsHaveTheirHues) {
  struct Case {
    core::FileKind kind;
    int minHue, maxHue;  // degrees
  };
  // Neighbouring ranges may overlap, as Folder and Document do from 200 to 210. The saturation
  // check below keeps out near-greys, whose hue says little.
  const Case cases[] = {
      {core::FileKind::Folder, 185, 210}, {core::FileKind::Document, 200, 240},
      {core::FileKind::Image, 175, 200},  {core::FileKind::Video, 260, 300},
      {core::FileKind::Audio, 330, 359},  {core::FileKind::Archive, 25, 45},
  };
  for (const auto& c : cases) {
    QColor color = tint(c.kind);
    SCOPED_TRACE(color.name().toStdString());
    EXPECT_GE(color.hslHue(), c.minHue);
    EXPECT_LE(color.hslHue(), c.maxHue);
    EXPECT_GT(color.hslSaturationF(), 0.5);
  }
}

TEST(PaletteTest, LogoComesFromTheResources) {
  testing::guiApplication();
  const QImage& image = logo();
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), image.height());
  // Equal addresses mean that both calls return the same object.
  EXPECT_EQ(&logo(), &image) << "loaded once";
}

}  // namespace
}  // namespace pw::preview
