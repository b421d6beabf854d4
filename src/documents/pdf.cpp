// PDF reading: poppler for the text, qpdf for the raw image streams. Both libraries throw or
// print; everything stays inside this file and leaves as an error text.
// qpdf's own pointers only (no PointerHolder compatibility layer).
#define POINTERHOLDER_TRANSITION 4
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "documents/ocr_engines.hpp"

namespace documents {

namespace {

// The error hook is global to the process, so it is set once even when several threads read PDFs
// at the same time.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// A stream's filter may be one name or an array of names, and both forms are searched. A stream
// without a filter gives a null object, which is neither and so yields false.
bool is_dct_filter(QPDFObjectHandle filter) {
  if (filter.isName()) return filter.getName() == "/DCTDecode";
  if (filter.isArray()) {
    for (int i = 0; i < filter.getArrayNItems(); ++i) {
      auto item = filter.getArrayItem(i);
      if (item.isName() && item.getName() == "/DCTDecode") return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> pdf_text(std::string_view pdf) {
  silence_poppler();
  try {
    // load_from_data() wants a pointer to a vector it may change, so the view is copied into one
    // of our own.
    std::vector<char> data(pdf.begin(), pdf.end());
    std::unique_ptr<poppler::document> document(poppler::document::load_from_data(&data));
    // A PDF that needs a password loads but stays locked; it gets the same error as an unreadable
    // one.
    if (!document || document->is_locked()) return std::unexpected("cannot load PDF");
    std::string text;
    for (int i = 0; i < document->pages(); ++i) {
      std::unique_ptr<poppler::page> page(document->create_page(i));
      // A page that cannot be opened is left out, and the remaining pages are still read.
      if (!page) continue;
      const auto utf8 = page->text().to_utf8();
      // Blank pages at the start add no line feed: "", "A" and "B" give "A\nB".
      if (!text.empty()) text.push_back('\n');
      text.append(utf8.begin(), utf8.end());
    }
    return text;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot read PDF text: ") + e.what());
  }
}

std::expected<std::vector<std::string>, std::string> extract_pdf_images(std::string_view pdf) {
  try {
    QPDF document;
    document.setSuppressWarnings(true);
    // qpdf reads from this buffer without copying it, so the bytes must outlive the document. The
    // first argument only names the input in messages.
    document.processMemoryFile("upload", pdf.data(), pdf.size());
    auto objects = document.getAllObjects();
    std::ranges::stable_sort(objects, [](const QPDFObjectHandle& a, const QPDFObjectHandle& b) {
      // Ordered by number and then generation, so object 3 comes before object 12. This makes the
      // result repeatable, but it need not be the page order.
      return std::pair(a.getObjectID(), a.getGeneration()) < std::pair(b.getObjectID(), b.getGeneration());
    });
    std::vector<std::string> images;
    for (auto& object : objects) {
      if (!object.isStream()) continue;
      auto dictionary = object.getDict();
      auto subtype = dictionary.getKey("/Subtype");
      if (!subtype.isName() || subtype.getName() != "/Image") continue;
      if (!is_dct_filter(dictionary.getKey("/Filter"))) continue;
      // Taken without decoding, because the data DCTDecode works on is already JPEG.
      auto raw = object.getRawStreamData();
      if (!raw || raw->getSize() == 0) continue;
      images.emplace_back(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    }
    return images;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot load PDF: ") + e.what());
  }
}

}  // namespace documents
