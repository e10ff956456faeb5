#pragma once
// The output window's size presets and the menu items built from them.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/render/TextureSource.h"

namespace tolvane {

struct SizePreset {
  float width;
  float height;
  float aspectWidth;
  float aspectHeight;
  bool inRenderSizeMenu;
};

// The window-size menu lists every row, the render-size menu the rows marked for it; both end in a
// disabled "Custom" item. The last row's aspect is 1.9:1, which its title rounds to 2:1.
inline constexpr std::array<SizePreset, 16> kSizePresets{{
    {320, 240, 4, 3, false},
    {640, 360, 16, 9, true},
    {640, 480, 4, 3, true},
    {720, 405, 16, 9, true},
    {720, 480, 3, 2, true},
    {720, 540, 4, 3, true},
    {768, 576, 4, 3, true},
    {960, 540, 16, 9, true},
    {1024, 576, 16, 9, true},
    {1024, 768, 4, 3, true},
    {1080, 1080, 1, 1, true},
    {1280, 720, 16, 9, true},
    {1920, 1080, 16, 9, true},
    {2560, 1440, 16, 9, true},
    {3840, 2160, 16, 9, true},
    {4096, 2160, 1.9f, 1, true},
}};

constexpr size_t renderSizePresetCount() {
  size_t n = 0;
  for (const SizePreset& p : kSizePresets) n += p.inRenderSizeMenu ? 1 : 0;
  return n;
}
static_assert(renderSizePresetCount() == kSizePresets.size() - 1, "the render sizes are the window sizes but 320x240");

// One item of a size menu.
struct SizeMenuItem {
  SizeD size;
  std::string title;
  bool checked = false;
  bool enabled = true;
};

// "%.0fx%.0f (%.0f:%.0f)" of the size and the aspect pair.
std::string sizeMenuTitle(SizeD size, float aspectWidth, float aspectHeight);
// The items of the window-size menu (forRenderSize false) or the render-size menu, "Custom"
// (size -1 × -1, disabled) last.
std::vector<SizeMenuItem> makeSizeMenu(bool forRenderSize);
// Checks the items whose size equals size exactly and unchecks the others; when none matched and
// selectCustomIfNotFound, checks the last item ("Custom"). Returns whether an item matched.
bool selectMenuItemWithSize(SizeD size, std::vector<SizeMenuItem>& items, bool selectCustomIfNotFound);

}  // namespace tolvane
