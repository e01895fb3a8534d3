// Draws the playback slider's thumb: a white disc with a green ring and a soft shadow, 12 x 12
// points at 3 pixels per point, written as PNG. Run at build time; the PNG is compiled into the
// kit.
#include <cairo.h>

#include <cmath>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_thumb OUT.png\n");
        return 2;
    }
    constexpr int kPixels = 36;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kPixels, kPixels);
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, kPixels / 12.0, kPixels / 12.0);
    // Shadow.
    cairo_arc(cr, 6, 6.3, 5.7, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.18);
    cairo_fill(cr);
    // Disc and ring in the slider's green (76, 185, 6).
    cairo_arc(cr, 6, 6, 5.2, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 76 / 255.0, 185 / 255.0, 6 / 255.0);
    cairo_set_line_width(cr, 1.4);
    cairo_stroke(cr);
    cairo_arc(cr, 6, 6, 1.8, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    const cairo_status_t st = cairo_surface_write_to_png(s, argv[1]);
    cairo_surface_destroy(s);
    if (st != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "draw_thumb: %s\n", cairo_status_to_string(st));
        return 1;
    }
    return 0;
}
