// The sources of receipt text: the tesseract program run on a temporary file, the glyfo OCR
// service over HTTP, and a PDF's own text and embedded JPEG images. Each is self-contained and
// knows nothing of requests or settings; failures are texts the callers put in their own errors.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "documents/receipt.hpp"

namespace documents {

inline constexpr std::chrono::milliseconds kTesseractRunTimeout{60'000};
inline constexpr std::chrono::milliseconds kTesseractProbeTimeout{10'000};
inline constexpr std::chrono::milliseconds kGlyfoSingleTimeout{60'000};
inline constexpr std::chrono::milliseconds kGlyfoBatchTimeout{120'000};

// The languages tesseract may be given: names of letters, digits and "_" joined by "+".
bool valid_ocr_languages(std::string_view languages);

// Runs `binary` on the image in a private temporary folder (mkdtemp, 0700) that is removed in
// every outcome. Only bytes that sniff as a raster image are handed over, in a file named by
// that type, so the program can never be pointed at another file. Blank languages mean "eng".
std::expected<std::string, std::string> run_tesseract(const std::string& binary, std::string_view image,
                                                      std::string_view languages,
                                                      std::chrono::milliseconds timeout = kTesseractRunTimeout);

// The first line of `binary --version` (standard output, then standard error), trimmed.
std::expected<std::string, std::string> tesseract_version(const std::string& binary,
                                                          std::chrono::milliseconds timeout = kTesseractProbeTimeout);

// tesseract_version() once per program path and process: a probe starts the program, which costs
// about as much as a small OCR run. Only a good answer is kept, so a program installed later is
// seen at once; a run that finds the program gone forgets it again.
std::expected<std::string, std::string> cached_tesseract_version(const std::string& binary);
void forget_tesseract_version(const std::string& binary);

struct OcrPage {
  std::string text;
  std::vector<OcrLine> lines;
};

struct BatchImage {
  std::string filename;
  std::string bytes;
};

// The service goes over https, or plain http to a loopback address only.
std::expected<OcrPage, std::string> glyfo_ocr_single(std::string_view base_url, std::string_view image,
                                                     std::string_view filename,
                                                     std::chrono::milliseconds timeout = kGlyfoSingleTimeout);
std::expected<core::Json, std::string> glyfo_ocr_batch(std::string_view base_url, const std::vector<BatchImage>& images,
                                                       std::chrono::milliseconds timeout = kGlyfoBatchTimeout);
// The "text" members that are strings of the batch answer's page elements, in order.
std::vector<std::string> batch_item_texts(const core::Json& items);

// The text of every page, pages separated by a line feed.
std::expected<std::string, std::string> pdf_text(std::string_view pdf);
// The stored bytes of every image stream filtered by DCTDecode, in object-number order.
std::expected<std::vector<std::string>, std::string> extract_pdf_images(std::string_view pdf);

}  // namespace documents
