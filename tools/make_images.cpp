// Build tool: draws the product's logo, favicons and preset pictures with
// Cairo, so the repository holds their recipe rather than binaries.
//
//   q_make_images OUT_DIR
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr double kGold[3] = {0xbd / 255.0, 0x9d / 255.0, 0x01 / 255.0};
constexpr double kBright[3] = {1.0, 0xd5 / 255.0, 0.0};

// The mark: a ring with a quill crossing it as the tail of a Q.
void drawMark(cairo_t* cr, double size) {
  const double c = size / 2, r = size * 0.34, w = size * 0.1;
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_pattern_t* grad = cairo_pattern_create_linear(0, 0, size, size);
  cairo_pattern_add_color_stop_rgb(grad, 0, kBright[0], kBright[1], kBright[2]);
  cairo_pattern_add_color_stop_rgb(grad, 1, kGold[0], kGold[1], kGold[2]);
  cairo_set_source(cr, grad);
  cairo_set_line_width(cr, w);
  cairo_arc(cr, c, c, r, 0.0, 2 * M_PI);
  cairo_stroke(cr);
  // Quill: a leaf-shaped vane from the centre out past the ring.
  const double ax = c - r * 0.05, ay = c - r * 0.05, bx = c + r * 1.28, by = c + r * 1.28;
  cairo_move_to(cr, ax, ay);
  cairo_curve_to(cr, ax + r * 0.9, ay + r * 0.05, bx - r * 0.1, by - r * 0.55, bx, by);
  cairo_curve_to(cr, bx - r * 0.55, by - r * 0.1, ax + r * 0.05, ay + r * 0.9, ax, ay);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.05, 0.05, 0.06);
  cairo_set_line_width(cr, std::max(1.0, size * 0.018));
  cairo_move_to(cr, ax + r * 0.15, ay + r * 0.15);
  cairo_line_to(cr, bx - r * 0.12, by - r * 0.12);
  cairo_stroke(cr);
  cairo_pattern_destroy(grad);
}

bool writeMark(const std::string& path, int size, bool background) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  if (background) {
    cairo_set_source_rgb(cr, 0x0c / 255.0, 0x0c / 255.0, 0x0f / 255.0);
    cairo_paint(cr);
  }
  drawMark(cr, size);
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// Preset pictures: a dark card with a simple motif per preset.
bool writePreset(const std::string& path, int motif) {
  const int w = 480, h = 270;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(bg, 0, 0.10, 0.10, 0.13);
  cairo_pattern_add_color_stop_rgb(bg, 1, 0.04, 0.04, 0.05);
  cairo_set_source(cr, bg);
  cairo_paint(cr);
  cairo_pattern_destroy(bg);
  cairo_set_source_rgb(cr, kGold[0], kGold[1], kGold[2]);
  if (motif == 0) {  // empty: a ground grid
    cairo_set_line_width(cr, 1.5);
    for (int i = -8; i <= 8; ++i) {
      cairo_move_to(cr, w / 2.0 + i * 12, h * 0.55);
      cairo_line_to(cr, w / 2.0 + i * 50, h);
    }
    for (int j = 0; j < 6; ++j) {
      double y = h * 0.55 + std::pow(j / 5.0, 1.8) * h * 0.45;
      cairo_move_to(cr, 0, y);
      cairo_line_to(cr, w, y);
    }
    cairo_stroke(cr);
  } else if (motif == 1) {  // bee: striped ellipse with wings
    cairo_save(cr);
    cairo_translate(cr, w / 2.0, h / 2.0);
    cairo_scale(cr, 1.4, 1.0);
    cairo_arc(cr, 0, 0, 50, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.06);
    for (int i = -1; i <= 1; ++i) cairo_rectangle(cr, w / 2.0 + i * 28 - 7, h / 2.0 - 50, 14, 100);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.5);
    cairo_arc(cr, w / 2.0 - 15, h / 2.0 - 65, 30, 0, 2 * M_PI);
    cairo_arc(cr, w / 2.0 + 25, h / 2.0 - 60, 26, 0, 2 * M_PI);
    cairo_fill(cr);
  } else {  // tower blocks
    for (int i = 0; i < 6; ++i) {
      double bw = 160 - i * 10, x = w / 2.0 - bw / 2 + (i % 2 ? 8 : -8);
      cairo_rectangle(cr, x, h - 30 - (i + 1) * 34, bw, 30);
    }
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// An .ico whose one image is a PNG (supported by every current reader).
bool writeIco(const std::string& pngPath, const std::string& icoPath, int size) {
  FILE* in = std::fopen(pngPath.c_str(), "rb");
  if (!in) return false;
  std::string png;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) png.append(buf, n);
  std::fclose(in);
  auto le16 = [](std::string& s, unsigned v) { s += char(v & 0xff); s += char((v >> 8) & 0xff); };
  auto le32 = [&](std::string& s, unsigned v) { le16(s, v & 0xffff); le16(s, v >> 16); };
  std::string ico;
  le16(ico, 0); le16(ico, 1); le16(ico, 1);
  ico += char(size >= 256 ? 0 : size); ico += char(size >= 256 ? 0 : size); ico += char(0); ico += char(0);
  le16(ico, 1); le16(ico, 32); le32(ico, static_cast<unsigned>(png.size())); le32(ico, 22);
  ico += png;
  FILE* out = std::fopen(icoPath.c_str(), "wb");
  if (!out) return false;
  bool ok = std::fwrite(ico.data(), 1, ico.size(), out) == ico.size();
  return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: q_make_images OUT_DIR\n");
    return 2;
  }
  namespace fs = std::filesystem;
  fs::path out = argv[1];
  fs::create_directories(out / "icons");
  fs::create_directories(out / "images/game-presets");
  bool ok = writeMark((out / "Quillora_Logo.png").string(), 512, false);
  for (int size : {16, 32, 96, 128}) {
    ok = ok && writeMark((out / "icons" / ("favicon-" + std::to_string(size) + "x" + std::to_string(size) + ".png")).string(),
                         size, true);
  }
  ok = ok && writeIco((out / "icons/favicon-32x32.png").string(), (out / "favicon.ico").string(), 32);
  ok = ok && writePreset((out / "images/game-presets/empty.png").string(), 0);
  ok = ok && writePreset((out / "images/game-presets/bee_game.png").string(), 1);
  ok = ok && writePreset((out / "images/game-presets/tower_blocks.png").string(), 2);
  if (!ok) {
    std::fprintf(stderr, "q_make_images: cannot write into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
