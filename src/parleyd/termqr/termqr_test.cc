#include "parleyd/termqr/termqr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parleyd::termqr {
namespace {

// The 7x7 finder pattern: a dark ring, a light ring, a dark 3x3 centre.
bool FinderAt(const std::vector<std::vector<bool>>& m, int top, int left) {
  for (int y = 0; y < 7; y++) {
    for (int x = 0; x < 7; x++) {
      bool ring = y == 0 || y == 6 || x == 0 || x == 6;
      bool centre = y >= 2 && y <= 4 && x >= 2 && x <= 4;
      if (m[top + y][left + x] != (ring || centre)) return false;
    }
  }
  return true;
}

// Decodes the half-block drawing back into light/dark cells.
std::vector<std::vector<bool>> Undraw(const std::string& drawing) {
  std::vector<std::vector<bool>> light;
  size_t pos = 0;
  while (pos < drawing.size()) {
    size_t nl = drawing.find('\n', pos);
    std::string line = drawing.substr(pos, nl - pos);
    pos = nl + 1;
    std::vector<bool> top, bottom;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), i++;
        continue;
      }
      std::string glyph = line.substr(i, 3);
      i += 3;
      top.push_back(glyph == "\xE2\x96\x88" || glyph == "\xE2\x96\x80");
      bottom.push_back(glyph == "\xE2\x96\x88" || glyph == "\xE2\x96\x84");
    }
    light.push_back(top);
    light.push_back(bottom);
  }
  return light;
}

TEST(TermQRTest, SymbolHasFinderPatternsAndDrawingMatchesIt) {
  const std::string url = "https://example.com/login?qrcode=0123456789abcdef&bot_type=3";
  auto m = Modules(url);
  ASSERT_TRUE(m.ok()) << m.error().message();
  const int w = static_cast<int>(m->size());
  ASSERT_GE(w, 21);
  EXPECT_EQ((w - 17) % 4, 0);  // every QR version is 17 + 4v modules wide
  EXPECT_TRUE(FinderAt(*m, 0, 0));
  EXPECT_TRUE(FinderAt(*m, 0, w - 7));
  EXPECT_TRUE(FinderAt(*m, w - 7, 0));

  auto drawing = Render(url);
  ASSERT_TRUE(drawing.ok());
  auto light = Undraw(*drawing);
  const int total = w + 4;
  ASSERT_GE(static_cast<int>(light.size()), total);
  for (int y = 0; y < total; y++) {
    ASSERT_EQ(static_cast<int>(light[y].size()), total) << "row " << y;
    for (int x = 0; x < total; x++) {
      bool quiet = y < 2 || x < 2 || y >= w + 2 || x >= w + 2;
      bool want = quiet ? true : !(*m)[y - 2][x - 2];
      ASSERT_EQ(light[y][x], want) << y << "," << x;
    }
  }
}

TEST(TermQRTest, RefusesWhatCannotBeEncoded) {
  EXPECT_FALSE(Modules("").ok());
  EXPECT_FALSE(Render(std::string("a\0b", 3)).ok());
  EXPECT_FALSE(Render(std::string(8000, 'x')).ok());  // beyond version 40
}

}  // namespace
}  // namespace parleyd::termqr
