/*
 * Runs a multipart reader over bodies held in memory and checks the parts it yields, the errors it
 * gives and its limit on the number of parts. A shared helper opens the reader from a content type
 * and a body, then pulls parts until the reader signals the end or fails. Errors from opening and
 * from reading both leave the helper as plain text, and their different wording shows which stage
 * refused the input.
 */
#include "decode/multipart.hpp"

#include <gtest/gtest.h>

namespace {

using decode::MultipartReader;

// Every part of a body, or the reader's error.
std::expected<std::vector<decode::MultipartPart>, std::string> all_parts(std::string_view content_type,
                                                                          std::string_view body) {
  auto reader = MultipartReader::open(content_type, body);
  if (!reader) return std::unexpected(reader.error().text);
  std::vector<decode::MultipartPart> parts;
  while (true) {
    auto part = reader->next();
    // Two layers come back from next(): the outer one fails on a broken body, while an empty inner
    // one is the normal end. On an error the parts gathered so far are dropped.
    if (!part) return std::unexpected(part.error());
    if (!*part) return parts;
    parts.push_back(std::move(**part));
  }
}

TEST(Multipart, ReadsPartsWithNamesFileNamesTypesAndBytes) {
  static constexpr char kBody[] =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"stat ement \\\"1\\\".xml\"\r\n"
      "Content-Type: application/xml\r\n"
      "\r\n"
      "<a>\r\n--XyNot\r\n\0b</a>\r\n"
      "--XyZ  \r\n"
      "content-disposition: FORM-DATA; name=config\r\n"
      "\r\n"
      "{\"x\":1}\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"u\"; filename=\"a.txt\"; filename*=UTF-8''%E2%82%AC.txt\r\n"
      "\r\n"
      "\r\n"
      "--XyZ--\r\nepilogue";
  // The size is given because the first part holds a zero byte, where a length taken from the
  // pointer alone would stop. The minus one drops the literal's own terminator.
  const std::string body(kBody, sizeof kBody - 1);
  auto parts = all_parts("Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"", std::string_view(body));
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "stat ement \"1\".xml");
  EXPECT_EQ((*parts)[0].content_type, "application/xml");
  // "--XyNot" starts like the delimiter but must stay in the data. The length is 3 + 2 + 7 + 2 + 1
  // + 1 + 4 = 20 bytes, zero byte included.
  EXPECT_EQ((*parts)[0].data, std::string_view("<a>\r\n--XyNot\r\n\0b</a>", 20));
  EXPECT_EQ((*parts)[1].name, "config");
  EXPECT_FALSE((*parts)[1].filename);
  EXPECT_EQ((*parts)[1].data, "{\"x\":1}");
  // The encoded filename* wins over the plain filename beside it.
  EXPECT_EQ((*parts)[2].filename, "\xE2\x82\xAC.txt");
  // The line break before a delimiter belongs to the delimiter, so this part is empty.
  EXPECT_EQ((*parts)[2].data, "");
}

TEST(Multipart, RefusesOtherTypesAndBrokenBodies) {
  const char* refused_types[] = {"application/json", "multipart/form-data", "multipart/form-data; boundary=",
                                 "multipart/mixed; boundary=a", "text/plain; boundary=a"};
  for (const char* type : refused_types) {
    auto parts = all_parts(type, "--a\r\n\r\n--a--");
    ASSERT_FALSE(parts) << type;
    EXPECT_EQ(parts.error(), "Invalid `boundary` for `multipart/form-data` request") << type;
  }
  auto no_header = MultipartReader::open(std::nullopt, "");
  ASSERT_FALSE(no_header);
  EXPECT_EQ(no_header.error().status, 400);

  const char* broken[] = {
      "",                                                             // no boundary at all
      "--a\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nno end",  // data never closed
      "--a\r\nContent-Disposition: form-data; name=\"f\"\r\n",           // headers never end
      "--a\r\nX-Other: 1\r\n\r\nx\r\n--a--",                            // no Content-Disposition
      "--a\r\nContent-Disposition: attachment; name=f\r\n\r\nx\r\n--a--",
      "--a\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--a--",
      "--a junk\r\n",
  };
  for (const char* body : broken) {
    auto parts = all_parts("multipart/form-data; boundary=a", body);
    ASSERT_FALSE(parts) << body;
    EXPECT_EQ(parts.error(), "Error parsing `multipart/form-data` request") << body;
  }
}

TEST(Multipart, CapsThePartCount) {
  std::string body;
  // The <= builds one part more than the limit.
  for (std::size_t i = 0; i <= decode::kMultipartPartsMax; ++i) body += "--a\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
  body += "--a--";
  auto parts = all_parts("multipart/form-data; boundary=a", body);
  ASSERT_FALSE(parts);
  // The same part on its own is accepted, so the failure above comes from the count and not from
  // the part's form.
  body = "--a\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n--a--";
  EXPECT_TRUE(all_parts("multipart/form-data; boundary=a", body));
}

}  // namespace
