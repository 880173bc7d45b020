// Draws the launcher's icons from its logo mark (a 32 by 32 drawing: a faint
// ring, two arcs and the accent dot) on the page's background colour:
//   make_icons <folder>
// writes 32x32.png, 128x128.png, 128x128@2x.png and icon.ico (six PNG
// images of 16 to 256 pixels) into the folder.
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "make_icons: %s\n", what.c_str());
  std::exit(1);
}

void rgb(cairo_t* cr, unsigned hex, double alpha = 1.0) {
  cairo_set_source_rgba(cr, ((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0, (hex & 0xff) / 255.0, alpha);
}

std::string draw(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size / 32.0, size / 32.0);

  // Background: a rounded square in the page's background colour.
  const double r = 7;
  cairo_new_sub_path(cr);
  cairo_arc(cr, 32 - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, 32 - r, 32 - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, 32 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  rgb(cr, 0x0f1714);
  cairo_fill(cr);

  // The mark, in the page's text colour; the ring at opacity 0.35.
  cairo_set_line_width(cr, 1.0);
  cairo_arc(cr, 16, 16, 15, 0, 2 * M_PI);
  rgb(cr, 0xefe6d2, 0.35);
  cairo_stroke(cr);

  cairo_set_line_width(cr, 1.6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  rgb(cr, 0xefe6d2);
  // M7 21 c3-1 5-6 9-6 s6 5 9 6
  cairo_move_to(cr, 7, 21);
  cairo_curve_to(cr, 10, 20, 12, 15, 16, 15);
  cairo_curve_to(cr, 20, 15, 22, 20, 25, 21);
  cairo_stroke(cr);
  // M11 13 c1.5-3 3-4.5 5-4.5 S19.5 10 21 13
  cairo_move_to(cr, 11, 13);
  cairo_curve_to(cr, 12.5, 10, 14, 8.5, 16, 8.5);
  cairo_curve_to(cr, 18, 8.5, 19.5, 10, 21, 13);
  cairo_stroke(cr);

  cairo_arc(cr, 16, 19, 1.8, 0, 2 * M_PI);
  rgb(cr, 0x62e0c0);
  cairo_fill(cr);

  std::string png;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  if (png.empty()) die("cannot encode a PNG image");
  return png;
}

void write(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
  if (!out) die("cannot write " + p.string());
}

void put16(std::string& s, unsigned v) { s += char(v & 0xff), s += char((v >> 8) & 0xff); }
void put32(std::string& s, std::uint32_t v) { put16(s, v & 0xffff), put16(s, v >> 16); }

// An icon file whose images are stored as PNG, 32 bits each.
std::string ico(const std::vector<int>& sizes) {
  std::vector<std::string> images;
  for (int s : sizes) images.push_back(draw(s));
  std::string out;
  put16(out, 0), put16(out, 1), put16(out, static_cast<unsigned>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    out += char(sizes[i] >= 256 ? 0 : sizes[i]);  // 0 stands for 256
    out += char(sizes[i] >= 256 ? 0 : sizes[i]);
    out += char(0), out += char(0);  // no palette, reserved
    put16(out, 1), put16(out, 32);
    put32(out, static_cast<std::uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const std::string& img : images) out += img;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: make_icons <folder>");
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  write(dir / "32x32.png", draw(32));
  write(dir / "128x128.png", draw(128));
  write(dir / "128x128@2x.png", draw(256));
  write(dir / "icon.ico", ico({16, 24, 32, 48, 64, 256}));
}
