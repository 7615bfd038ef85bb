// The UV test texture generated shapes show until they get a material.
#pragma once
#include "engine/render/texture.hpp"

namespace q::builders {

constexpr int kUvTextureSize = 2048;
constexpr int kUvTextureCells = 8;

// 2048 × 2048 RGBA, 8 × 8 cells tinted by row and column (every other cell
// slightly darker), black 2-pixel grid lines, each cell labelled with the
// uv of its lower-left corner ("0.25,0.50"). Drawn once and shared; never
// null (without a usable font the labels are left out).
render::TexturePtr uvTestTexture();

// Tint of the cell in image row `row` (0 at the top) and column `col`, 0..255.
void uvTestCellColor(int row, int col, uint8_t rgb[3]);

}  // namespace q::builders
