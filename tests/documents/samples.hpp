// Receipts made by the tests with the real tools: ImageMagick renders the photo, ps2pdf makes a
// PDF with text, img2pdf a PDF that holds the JPEG as it is.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace documents_test {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline bool no_run_folders(const std::filesystem::path& tmp) {
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    if (entry.path().filename().string().starts_with("quorvane-ocr-")) return false;
  }
  return true;
}

inline bool run_tool(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The receipt as a PNG: supplier, date, one item, the VAT line and the total.
inline std::string receipt_png(const std::filesystem::path& folder) {
  const auto png = folder / "receipt.png";
  run_tool("convert -size 700x420 xc:white -font DejaVu-Sans -pointsize 30 -fill black "
           "-annotate +30+50 'Bakker Jansen B.V.' -annotate +30+110 'Datum 15-03-2024' "
           "-annotate +30+170 'Brood 10,33' -annotate +30+230 'BTW 21% 2,17' -annotate +30+290 'Totaal 12,50' " +
           png.string());
  return slurp(png);
}

// The same receipt as a phone hands it over: a large RGB picture stored without compression,
// 4.4 MiB, past the 2 MiB a JSON body may hold.
inline std::string large_receipt_png(const std::filesystem::path& folder) {
  const auto png = folder / "large-receipt.png";
  run_tool("convert -size 1100x1400 xc:white -font DejaVu-Sans -pointsize 48 -fill black "
           "-annotate +60+150 'Bakker Jansen B.V.' -annotate +60+300 'Datum 15-03-2024' "
           "-annotate +60+450 'Brood 10,33' -annotate +60+600 'BTW 21% 2,17' -annotate +60+750 'Totaal 12,50' "
           "-define png:compression-level=0 -define png:color-type=2 PNG24:" +
           png.string());
  return slurp(png);
}

inline std::string receipt_jpeg(const std::filesystem::path& folder) {
  receipt_png(folder);
  run_tool("convert " + (folder / "receipt.png").string() + " " + (folder / "receipt.jpg").string());
  return slurp(folder / "receipt.jpg");
}

inline std::string text_pdf(const std::filesystem::path& folder) {
  spit(folder / "receipt.ps",
       "%!PS\n/Helvetica findfont 14 scalefont setfont\n"
       "72 720 moveto (Bakker Jansen B.V.) show\n72 700 moveto (Datum 15-03-2024) show\n"
       "72 680 moveto (Brood 10,33) show\n72 660 moveto (BTW 21% 2,17) show\n"
       "72 640 moveto (Totaal 12,50) show\nshowpage\n");
  run_tool("ps2pdf " + (folder / "receipt.ps").string() + " " + (folder / "text.pdf").string());
  return slurp(folder / "text.pdf");
}

inline std::string image_pdf(const std::filesystem::path& folder) {
  receipt_jpeg(folder);
  run_tool("img2pdf " + (folder / "receipt.jpg").string() + " -o " + (folder / "image.pdf").string());
  return slurp(folder / "image.pdf");
}

}  // namespace documents_test
