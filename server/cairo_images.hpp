// What the image and model pictures share: an owned Cairo surface and its
// scaling into a PNG.
#pragma once
#include <cairo.h>

#include <memory>
#include <string>

namespace q::server {

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;

// The surface shrunk to fit a box of that side (never enlarged, aspect
// kept), as PNG bytes.
std::string scaledPng(cairo_surface_t* source, int box);

}  // namespace q::server
