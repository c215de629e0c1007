/*
 * Draws in two passes on one context: the shapes in unit coordinates stretched to the target, then
 * the text in pixels once the scale is undone.
 */
#include "examples/CairoScene.h"

#include <cairo.h>

#include <numbers>

void CairoScene::draw(cairo_t* cairo, int width, int height) {
  cairo_save(cairo);
  cairo_scale(cairo, width, height);
  cairo_set_source_rgb(cairo, 1, 1, 1);
  cairo_paint(cairo);
  cairo_set_source_rgb(cairo, 1, 0, 0);
  cairo_rectangle(cairo, 0.1, 0.1, 0.4, 0.4);
  cairo_fill(cairo);
  cairo_set_source_rgba(cairo, 0, 0, 1, 0.5);
  cairo_arc(cairo, 0.55, 0.55, 0.15, 0, 2 * std::numbers::pi);
  cairo_fill(cairo);
  cairo_set_source_rgb(cairo, 0, 0, 0);
  cairo_set_line_width(cairo, 0.01);
  // A stroke is centred on its path: 0.01 wide at 0.06, it covers 0.055 to 0.065, below the white
  // box that ends at 0.04.
  cairo_rectangle(cairo, 0.06, 0.06, 0.88, 0.88);
  cairo_stroke(cairo);
  cairo_restore(cairo);
  // Text in pixels, so that it stays upright and round whatever the target's shape.
  cairo_select_font_face(cairo, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cairo, height * 0.12);
  cairo_set_source_rgb(cairo, 0, 0.5, 0);
  cairo_move_to(cairo, width * 0.1, height * 0.85);
  cairo_show_text(cairo, "Cairo");
}
