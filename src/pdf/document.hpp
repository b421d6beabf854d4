// PDF documents built in memory: pages of positioned text and straight lines, written out as
// bytes. Positions are millimetres from the bottom-left corner of the page, x to the right and
// y upwards; a text's position is the start of its baseline.
//
// "Helvetica" and "Helvetica-Bold" are drawn with their metric twins (URW Nimbus Sans), embedded
// as subsets, with a fallback font for characters they lack, so any name prints. Texts are
// plain text, never markup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace pdf {

enum class Font { Helvetica, HelveticaBold };

inline constexpr double kPointsPerMillimetre = 2.834646;
inline constexpr double kA4WidthMillimetres = 210.0;
inline constexpr double kA4HeightMillimetres = 297.0;

class Document {
 public:
  explicit Document(std::string title) : title_(std::move(title)) {}

  // Starts a new A4 portrait page; drawing goes to the newest page.
  void add_page();
  std::size_t page_count() const { return pages_.size(); }

  void text(std::string_view text, double size_points, double x_mm, double y_mm, Font font);
  // A straight line, black, 1 point wide.
  void line(double x1_mm, double y1_mm, double x2_mm, double y2_mm);

  // Renders every page; the title goes into the document information.
  core::Result<std::string> render() const;

 private:
  struct Operation {
    bool is_text = false;
    std::string text;
    double size_points = 0;
    Font font = Font::Helvetica;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  };
  using Page = std::vector<Operation>;

  Page& current_page();

  std::string title_;
  std::vector<Page> pages_;
};

}  // namespace pdf
