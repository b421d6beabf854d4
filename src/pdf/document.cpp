/*
 * Records drawing calls as plain data and replays them through cairo and Pango only when render()
 * runs, so a Document holds no graphics resources in between. text() and line() append an
 * Operation to the newest page, and the first of them makes a page if there is none. render()
 * draws the operations page by page in the order they were recorded, and collects the bytes that
 * cairo hands to append_bytes in one string. Positions stay in millimetres until then; render()
 * turns them into points and flips y, because cairo measures down from the top.
 */
#include "pdf/document.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>

namespace pdf {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using ContextPtr = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
// g_object_unref takes an untyped pointer, so it does not fit Deleter's function parameter without
// this typed wrapper.
void unref_object(PangoLayout* layout) { g_object_unref(layout); }
using LayoutPtr = std::unique_ptr<PangoLayout, Deleter<PangoLayout, unref_object>>;
using FontDescriptionPtr =
    std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;

// Called by cairo for each chunk of output. The closure is the address of render()'s string, which
// therefore has to outlive the surface's last write.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

double points(double millimetres) { return millimetres * kPointsPerMillimetre; }

// Pango takes the page's user unit for a point only at 72 dots per inch; at its default of 96
// every text would come out a third larger than asked.
constexpr double kPangoResolution = 72.0;

}  // namespace

void Document::add_page() { pages_.emplace_back(); }

// The reference points into pages_ and holds only until the next add_page(), which may move the
// pages.
Document::Page& Document::current_page() {
  if (pages_.empty()) add_page();
  return pages_.back();
}

void Document::text(std::string_view text, double size_points, double x_mm, double y_mm, Font font) {
  Operation op;
  op.is_text = true;
  op.text = std::string(text);
  op.size_points = size_points;
  op.font = font;
  op.x1 = x_mm;
  op.y1 = y_mm;
  current_page().push_back(std::move(op));
}

void Document::line(double x1_mm, double y1_mm, double x2_mm, double y2_mm) {
  Operation op;
  op.x1 = x1_mm;
  op.y1 = y1_mm;
  op.x2 = x2_mm;
  op.y2 = y2_mm;
  current_page().push_back(std::move(op));
}

core::Result<std::string> Document::render() const {
  std::string out;
  const double width = points(kA4WidthMillimetres);
  const double height = points(kA4HeightMillimetres);
  // cairo reports failure through the surface's status, not by a null pointer, hence the check
  // that follows.
  SurfacePtr surface(cairo_pdf_surface_create_for_stream(append_bytes, &out, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return core::fail(core::DomainError::export_error("PDF surface could not be made"));
  }
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, title_.c_str());
  ContextPtr cr(cairo_create(surface.get()));
  LayoutPtr layout(pango_cairo_create_layout(cr.get()));
  pango_cairo_context_set_resolution(pango_layout_get_context(layout.get()), kPangoResolution);
  pango_layout_context_changed(layout.get());
  FontDescriptionPtr regular(pango_font_description_from_string("Helvetica"));
  FontDescriptionPtr bold(pango_font_description_from_string("Helvetica Bold"));

  // A document without pages still gives one blank page; the size test inside the loop keeps that
  // pass from reading pages_[0].
  const std::size_t page_total = pages_.empty() ? 1 : pages_.size();
  for (std::size_t page = 0; page < page_total; ++page) {
    if (page < pages_.size()) {
      for (const auto& op : pages_[page]) {
        if (!op.is_text) {
          cairo_set_source_rgb(cr.get(), 0, 0, 0);
          cairo_set_line_width(cr.get(), 1.0);
          cairo_move_to(cr.get(), points(op.x1), height - points(op.y1));
          cairo_line_to(cr.get(), points(op.x2), height - points(op.y2));
          cairo_stroke(cr.get());
          continue;
        }
        PangoFontDescription* description = op.font == Font::HelveticaBold ? bold.get() : regular.get();
        // Pango counts sizes in 1/1024 point, so 10.5 becomes 10752. The two descriptions are
        // shared by all texts, so the size is set anew for each.
        pango_font_description_set_size(description, static_cast<gint>(op.size_points * PANGO_SCALE));
        pango_layout_set_font_description(layout.get(), description);
        // Plain text: a "<" in a name is a character, not the start of markup.
        pango_layout_set_text(layout.get(), op.text.data(), static_cast<int>(op.text.size()));
        // Pango draws from the layout's top edge, while y names the baseline; the distance between
        // them is subtracted below.
        const double baseline = static_cast<double>(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
        cairo_set_source_rgb(cr.get(), 0, 0, 0);
        cairo_move_to(cr.get(), points(op.x1), height - points(op.y1) - baseline);
        pango_cairo_show_layout(cr.get(), layout.get());
      }
    }
    cairo_show_page(cr.get());
  }
  // The last bytes reach the string only when the surface is finished, so the status is read after
  // that and before the string is returned.
  layout.reset();
  cr.reset();
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return core::fail(core::DomainError::export_error("PDF could not be written"));
  }
  surface.reset();
  return out;
}

}  // namespace pdf
