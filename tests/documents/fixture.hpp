// The document, OCR and mobile-capture areas on the real server over a temporary database, with
// two companies, a bookkeeper of the first, and builders for multipart bodies.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "documents/routes.hpp"
#include "documents/upload_sink.hpp"
#include "fixtures/api_server.hpp"
#include "storage/settings.hpp"
#include "support/books_invariant.hpp"
#include "support/temp_dir.hpp"

namespace documents_test {

using testing_support::ApiServer;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;

// Builds multipart form bodies and runs a test server with two companies, each with one bookkeeper
// who has a session. SetUp starts the server, adds the companies before the users that name them,
// and only then opens the sessions, whose headers tests pass along to say who is calling. The
// upload helper joins these pieces into one request. The body builder and the content-type header
// must use the same boundary, so both take it from this constant.
inline constexpr const char* kBoundary = "qvTestBoundary7MA4YWxkTrZu0gW";

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

// Names, filenames and data go in unescaped, so a quote in a name, or the boundary inside the
// data, would break the body. An empty list gives just the closing line.
inline std::string multipart_body(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& part : parts) {
    body += "--";
    body += kBoundary;
    body += "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n";
    // An absent type leaves the header out altogether, which lets a test reach the server's
    // default type.
    if (part.content_type) body += "Content-Type: " + *part.content_type + "\r\n";
    body += "\r\n";
    body += part.data;
    body += "\r\n";
  }
  body += "--";
  body += kBoundary;
  body += "--\r\n";
  return body;
}

// Takes the list by value, so a caller's session headers stay free of the content type and can
// serve other requests.
inline HeaderList with_multipart(HeaderList headers) {
  headers.emplace_back("content-type", std::string("multipart/form-data; boundary=") + kBoundary);
  return headers;
}

// A file that can't be opened gives an empty string, not an error.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A minimal PDF with its signature; enough for the store, which reads only the first bytes.
inline std::string small_pdf() { return "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n"; }

class DocumentsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiServer::Options options;
    options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      documents::mount_routes(routes, state);
    };
    server_ = std::make_unique<ApiServer>(options);
    server_->add_company("acme");
    server_->add_company("beta");
    anna_id_ = server_->add_user({"anna", {{"acme", "Boekhouder"}}, {"acme"}});
    bert_id_ = server_->add_user({"bert", {{"beta", "Boekhouder"}}, {"beta"}});
    client_ = std::make_unique<HttpClient>(server_->client());
    anna_ = {{"x-session-id", server_->add_session(anna_id_)}};
    bert_ = {{"x-session-id", server_->add_session(bert_id_)}};
  }

  // A failed assertion returns from this helper only; the calling test goes on.
  void set_setting(const std::string& company, const std::string& key, const std::string& value) {
    auto done = storage::set_setting(server_->pool(), company, key, value);
    ASSERT_TRUE(done) << done.error().display();
  }

  // The extra query is appended as it stands, so it must begin with "&" and be encoded already.
  HttpResponse upload(const std::string& company, const std::vector<Part>& parts, const HeaderList& who,
                      const std::string& extra_query = "") {
    return client_->post("/api/v1/documents?company_id=" + company + extra_query, multipart_body(parts),
                         with_multipart(who));
  }

  // Checks both companies, so a request for one that disturbs the books of the other shows too.
  void expect_books_balance() {
    EXPECT_TRUE(testing_support::books_balance(server_->pool(), "acme"));
    EXPECT_TRUE(testing_support::books_balance(server_->pool(), "beta"));
  }

  // Declared before the client, so it is destroyed after it.
  std::unique_ptr<ApiServer> server_;
  std::unique_ptr<HttpClient> client_;
  std::string anna_id_;
  std::string bert_id_;
  HeaderList anna_;
  HeaderList bert_;
};

}  // namespace documents_test
