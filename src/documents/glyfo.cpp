/*
 * Sends images to an OCR service over HTTP and turns its JSON answers into pages or plain texts.
 * Both calls go through post_images, which checks the address, posts each image as a multipart
 * part and returns only answers with a 2xx status. Failures come back as text that names the
 * failing step. The single call reads the answer into an OcrPage; the batch call returns the JSON
 * as parsed, and batch_item_texts takes the texts out of an array of items.
 */
#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "core/outbound.hpp"
#include "documents/ocr_engines.hpp"

namespace documents {

namespace {

using core::is_loopback_host;

// The largest answer read from the service; a page of text with its boxes is far smaller.
constexpr std::size_t kAnswerBytesMax = 16 * 1024 * 1024;

// https anywhere; plain http only to this machine (the service's usual place, next to the server).
std::expected<bool, std::string> check_url(const std::string& url) {
  // The returned bool says whether the host is loopback. False is therefore also a success, for
  // https to another host, and callers must test the expected itself before its value.
  const auto target = core::url_target(url);
  if (!target) return std::unexpected("invalid service URL");
  const bool loopback = is_loopback_host(target->host);
  if (target->scheme == "https" || (target->scheme == "http" && loopback)) return loopback;
  return std::unexpected("service URL must use https or a loopback address");
}

struct Answer {
  long status = 0;
  std::string body;
};

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// One POST of "image" parts; the call's error prefix is "glyfo" or "glyfo batch".
std::expected<Answer, std::string> post_images(std::string_view base_url, std::string_view path,
                                               const std::vector<std::pair<std::string_view, std::string_view>>& parts,
                                               std::chrono::milliseconds timeout, std::string_view prefix) {
  core::init_curl_once();
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  // The complete URL is checked before a handle exists, so a refused address causes no traffic.
  const auto loopback = check_url(url);
  if (!loopback) return std::unexpected(fmt::format("{} call failed: {}", prefix, loopback.error()));

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(fmt::format("{} client setup: cannot create HTTP client", prefix));
  // Declared after the handle, so the form is freed first. It must stay alive until the transfer
  // has ended, as CURLOPT_MIMEPOST only keeps the pointer.
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(curl.get()));
  for (const auto& [filename, bytes] : parts) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, "image");
    // libcurl copies the bytes, and the explicit size lets image data contain NULs. The file name
    // below is made a string first because a string_view need not end in a NUL.
    curl_mime_data(part, bytes.data(), bytes.size());
    curl_mime_filename(part, std::string(filename).c_str());
    if (curl_mime_type(part, "application/octet-stream") != CURLE_OK) {
      return std::unexpected("mime: cannot set the part's content type");
    }
  }
  Answer answer;
  core::CappedBody body(kAnswerBytesMax);
  // Starts empty so that after a failure it shows whether libcurl wrote a message; if not, the
  // general text for the code is used. It must outlive the transfer.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https,http");
  // A redirect could lead to an address check_url has not seen. Unfollowed, a 3xx answer ends in
  // the status test below as an error.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, connecting included; libcurl takes 0 as no limit.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, core::append_capped);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  // libcurl takes proxies from the environment, and a proxy would look for a loopback address on
  // its own machine. "*" turns proxies off for this request.
  if (*loopback) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    const std::string cause = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
    return std::unexpected(fmt::format("{} call failed: {}", prefix, cause));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(body.text);
  // CURLE_OK only says that the transfer worked; a 404 or 500 arrives here with its body, which
  // goes into the error text.
  if (answer.status < 200 || answer.status > 299) {
    return std::unexpected(fmt::format("{} returned {}: {}", prefix, core::http_status_or_number(answer.status), answer.body));
  }
  return answer;
}

std::int32_t box_value(const core::Json& box, std::string_view key) {
  const core::Json* value = box.find(key);
  // A missing or non-integer coordinate counts as 0, so a faulty box does not cost the line its
  // text.
  if (value == nullptr || !value->is_integer()) return 0;
  const auto wide = value->as_int64();
  if (!wide) return 0;  // beyond the signed 64-bit range
  return static_cast<std::int32_t>(*wide);
}

}  // namespace

std::expected<OcrPage, std::string> glyfo_ocr_single(std::string_view base_url, std::string_view image,
                                                     std::string_view filename, std::chrono::milliseconds timeout) {
  auto answer = post_images(base_url, "/v1/ocr?profile=mobile", {{filename, image}}, timeout, "glyfo");
  if (!answer) return std::unexpected(answer.error());
  auto json = core::Json::parse(answer->body, kAnswerBytesMax);
  if (!json) return std::unexpected("glyfo json: " + json.error());
  const core::Json* text = json->find("text");
  // "text" is required, while "lines" is optional: an answer without it gives a page with text and
  // no lines.
  if (text == nullptr || !text->is_string()) return std::unexpected("glyfo response missing 'text' field");
  OcrPage page;
  page.text = *text->as_string();
  if (const core::Json* lines = json->find("lines"); lines != nullptr && lines->is_array()) {
    for (const auto& element : *lines->as_array()) {
      const core::Json* line_text = element.find("text");
      // An element without text is dropped together with its box; page.text is not changed by
      // that.
      if (line_text == nullptr || !line_text->is_string() || line_text->as_string()->empty()) continue;
      OcrLine line;
      line.text = *line_text->as_string();
      if (const core::Json* box = element.find("bbox"); box != nullptr && box->is_object()) {
        line.x = box_value(*box, "x");
        line.y = box_value(*box, "y");
        line.width = box_value(*box, "width");
        line.height = box_value(*box, "height");
      }
      page.lines.push_back(std::move(line));
    }
  }
  return page;
}

std::expected<core::Json, std::string> glyfo_ocr_batch(std::string_view base_url, const std::vector<BatchImage>& images,
                                                       std::chrono::milliseconds timeout) {
  // Refused here, before any request is made.
  if (images.empty()) return std::unexpected("glyfo batch: items leeg");
  std::vector<std::pair<std::string_view, std::string_view>> parts;
  // The parts are views into `images`, which the caller keeps alive until this function returns.
  for (const auto& image : images) parts.emplace_back(image.filename, image.bytes);
  auto answer = post_images(base_url, "/v1/ocr/batch?profile=mobile", parts, timeout, "glyfo batch");
  if (!answer) return std::unexpected(answer.error());
  auto json = core::Json::parse(answer->body, kAnswerBytesMax);
  if (!json) return std::unexpected("glyfo batch json: " + json.error());
  return std::move(*json);
}

std::vector<std::string> batch_item_texts(const core::Json& items) {
  std::vector<std::string> texts;
  if (const auto* array = items.as_array()) {
    for (const auto& item : *array) {
      // Items without a string "text" leave no gap: if the second of three lacks one, the result
      // has two texts and the third item's text sits at index 1. A value that is not an array
      // gives an empty list.
      if (const core::Json* text = item.find("text"); text != nullptr && text->is_string()) {
        texts.push_back(*text->as_string());
      }
    }
  }
  return texts;
}

}  // namespace documents
