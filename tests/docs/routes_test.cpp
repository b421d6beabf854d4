// The reference of the API routes, docs/routes.md: the file is what the tool writes from the live
// route table, every route has its row of records and every row a route, and the records the rows
// name are the ones the handlers read, asked of the real server route by route.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "routes_doc/reference.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::HttpRequest;
using testing_support::whole_table;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string route_name(std::string_view method, std::string_view pattern) {
  return std::string(method) + " " + std::string(pattern);
}

TEST(RoutesReference, TheFileIsWhatTheToolWrites) {
  const std::string path = std::string(QUORVANE_SOURCE_DIR) + "/docs/routes.md";
  const std::string file = read_file(path);
  const std::string written = routes_doc::write_reference(routes_doc::live_routes());
  if (file == written) return;
  std::istringstream a(file), b(written);
  std::string line_a, line_b;
  int line = 1;
  while (true) {
    const bool more_a = static_cast<bool>(std::getline(a, line_a));
    const bool more_b = static_cast<bool>(std::getline(b, line_b));
    if (!more_a && !more_b) break;
    if (!more_a || !more_b || line_a != line_b) break;
    ++line;
  }
  ADD_FAILURE() << "docs/routes.md is not what the tool writes from the route table; first difference at line "
                << line << ":\n  file: " << line_a << "\n  tool: " << line_b << "\nWrite it again with:\n  "
                << routes_doc::kRegenerate;
}

TEST(RoutesReference, EveryRouteHasItsRowAndEveryRowItsRoute) {
  const auto routes = routes_doc::live_routes();
  std::set<std::string> live;
  for (const auto& route : routes.list()) {
    const std::string_view method = http::method_name(route.method);
    live.insert(route_name(method, route.pattern));
    EXPECT_NE(routes_doc::records_of(method, route.pattern), nullptr)
        << "no row in tools/routes_doc/route_records.cpp for " << route_name(method, route.pattern);
  }
  EXPECT_EQ(live.size(), 402u);
  std::set<std::string> rows;
  for (const auto& row : routes_doc::route_records()) {
    EXPECT_TRUE(rows.insert(route_name(row.method, row.pattern)).second) << "two rows for " << row.pattern;
    EXPECT_TRUE(live.contains(route_name(row.method, row.pattern))) << "a row without a live route: " << row.pattern;
    EXPECT_EQ(row.form == routes_doc::BodyForm::Json, row.body != nullptr) << row.pattern;
    EXPECT_EQ(row.form == routes_doc::BodyForm::Upload, !row.note.empty()) << row.pattern;
  }
  // The reference has a line for every route, and a heading for every record it links to.
  const std::string reference = routes_doc::write_reference(routes);
  std::size_t lines = 0;
  for (std::size_t at = reference.find("\n| "); at != std::string::npos; at = reference.find("\n| ", at + 1)) {
    const std::string_view rest = std::string_view(reference).substr(at + 3);
    for (std::string_view method : {"GET ", "POST ", "PUT ", "PATCH ", "DELETE "}) {
      if (rest.starts_with(method)) ++lines;
    }
  }
  EXPECT_EQ(lines, live.size());
  for (std::size_t at = reference.find("](#"); at != std::string::npos; at = reference.find("](#", at + 1)) {
    const std::string anchor = reference.substr(at + 3, reference.find(')', at) - at - 3);
    bool found = false;
    for (std::size_t h = reference.find("\n#"); h != std::string::npos && !found; h = reference.find("\n#", h + 1)) {
      std::string heading = reference.substr(h + 1, reference.find('\n', h + 1) - h - 1);
      heading = heading.substr(heading.find(' ') + 1);
      std::string slug;
      for (char c : heading) {
        if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') slug += c;
        else if (c == ' ') slug += '-';
      }
      found = slug == anchor;
    }
    EXPECT_TRUE(found) << "a link to #" << anchor << " without its heading";
  }
}

// ---- the rows against the handlers -------------------------------------------------------------

// An administrator of the installation and of company acme asks every route: whatever the row
// says the route reads is what the route refuses when it is sent wrong.
class RowsAgainstHandlers : public ::testing::Test {
 protected:
  RowsAgainstHandlers() : server_(whole_table()) {
    server_.add_company("acme");
    const std::string user = server_.add_user({"admin", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"}});
    session_ = server_.add_session(user);
  }

  // The pattern with its parameters filled in: the company where the path names one.
  static std::string path_of(const std::string& pattern, const http::Rights& rights) {
    std::string path;
    std::size_t start = 0;
    while (start <= pattern.size()) {
      auto end = pattern.find('/', start);
      if (end == std::string::npos) end = pattern.size();
      std::string segment = pattern.substr(start, end - start);
      if (segment == ":year") segment = "2025";
      else if (segment == ":step_key") segment = "bank_imported";
      else if (segment == ":id" && rights.company() == http::CompanySource::Path) segment = "acme";
      else if (!segment.empty() && (segment[0] == ':' || segment[0] == '*')) segment = "1";
      if (start > 0) path += "/";
      path += segment;
      start = end + 1;
    }
    return path;
  }

  // A value of the field's kind, which its record reads without a refusal.
  static std::string value_of(const routes_doc::FieldDoc& field) {
    const std::string type = field.type([](const routes_doc::RecordDoc& record) { return record.name; });
    if (type == "true or false") return "true";
    if (type.starts_with("integer")) return "1";
    return "x";
  }

  // "company_id=acme", then every other field of the row's query record with a value.
  static std::string query_of(const routes_doc::RouteRecords& row, std::string_view skip = {}) {
    std::string query = "company_id=acme";
    if (row.query == nullptr) return query;
    for (const auto& field : row.query->fields) {
      if (field.name == "company_id" || field.name == skip) continue;
      query += "&" + field.name + "=" + value_of(field);
    }
    return query;
  }

  // The route sent the JSON string "x" as its body, its query filled in.
  testing_support::HttpResponse send_json_string(testing_support::HttpClient& client, std::string_view method,
                                                 const http::Router::Listed& route,
                                                 const routes_doc::RouteRecords& row) const {
    return client.send(HttpRequest{std::string(method), path_of(route.pattern, route.rights) + "?" + query_of(row),
                                   {{"x-session-id", session_}, {"content-type", "application/json"}},
                                   "\"x\""});
  }

  ApiServer server_;
  std::string session_;
};

// A JSON string where the body record is due is refused by the decoding of that very record,
// which names it ("expected struct TransactionLine"); nothing of the route runs.
TEST_F(RowsAgainstHandlers, TheBodyRecordOfEachRowIsTheOneItsHandlerReads) {
  auto client = server_.client();
  int checked = 0;
  for (const auto& route : routes_doc::live_routes().list()) {
    const std::string_view method = http::method_name(route.method);
    const auto* row = routes_doc::records_of(method, route.pattern);
    if (row == nullptr || row->form != routes_doc::BodyForm::Json) continue;
    const std::string name = route_name(method, route.pattern);
    const auto reply = send_json_string(client, method, route, *row);
    ++checked;
    const std::string expected = (row->body->kind == "choice" ? "expected " : "expected " + row->body->kind + " ") +
                                 row->body->name;
    EXPECT_EQ(reply.status, 422) << name << ": " << reply.body;
    EXPECT_NE(reply.body.find(expected), std::string::npos) << name << " names another record: " << reply.body;
  }
  // Every row with a JSON body was asked.
  std::size_t json_rows = 0;
  for (const auto& row : routes_doc::route_records()) json_rows += row.form == routes_doc::BodyForm::Json ? 1 : 0;
  EXPECT_GT(checked, 0);
  EXPECT_GE(static_cast<std::size_t>(checked), json_rows);
}

// An upload route reads a form, not a JSON body: one sent JSON is refused as no form before
// anything of the route runs.
TEST_F(RowsAgainstHandlers, AnUploadRowIsARouteThatReadsAForm) {
  auto client = server_.client();
  int checked = 0;
  for (const auto& route : routes_doc::live_routes().list()) {
    const std::string_view method = http::method_name(route.method);
    const auto* row = routes_doc::records_of(method, route.pattern);
    if (row == nullptr || row->form != routes_doc::BodyForm::Upload) continue;
    const std::string name = route_name(method, route.pattern);
    const auto reply = send_json_string(client, method, route, *row);
    ++checked;
    EXPECT_EQ(reply.status, 400) << name << ": " << reply.body;
    // The refusal of a body that is no form; a route switched off (the text recognition while no
    // engine is set) says that first.
    const bool no_form = reply.body.find("`multipart/form-data`") != std::string::npos;
    EXPECT_TRUE(no_form || reply.body.find(".disabled\"") != std::string::npos) << name << ": " << reply.body;
  }
  EXPECT_GT(checked, 0);
}

// A query field given twice is refused by the decoding of the record that names it; a field of
// another record is skipped unexamined. company_id is left out: the frame refuses it twice itself.
TEST_F(RowsAgainstHandlers, TheQueryRecordOfEachRowIsTheOneItsHandlerReads) {
  auto client = server_.client();
  int checked = 0;
  int decided_by_body = 0;
  for (const auto& route : routes_doc::live_routes().list()) {
    const std::string_view method = http::method_name(route.method);
    const auto* row = routes_doc::records_of(method, route.pattern);
    if (row == nullptr || row->query == nullptr) continue;
    const std::string name = route_name(method, route.pattern);
    for (const auto& field : row->query->fields) {
      if (field.name == "company_id") continue;
      const std::string value = value_of(field);
      const std::string target = path_of(route.pattern, route.rights) + "?" + query_of(*row, field.name) + "&" +
                                 field.name + "=" + value + "&" + field.name + "=" + value;
      HttpRequest request{std::string(method), target, {{"x-session-id", session_}}, ""};
      if (row->form == routes_doc::BodyForm::Json) {
        // A body the record refuses, so that a handler that reads its body first stops there.
        request.headers.emplace_back("content-type", "application/json");
        request.body = "\"x\"";
      }
      const auto reply = client.send(request);
      ++checked;
      if (row->form == routes_doc::BodyForm::Json && reply.status == 422) {
        ++decided_by_body;
        EXPECT_NE(reply.body.find(row->body->name), std::string::npos) << name << ": " << reply.body;
        continue;
      }
      EXPECT_EQ(reply.status, 400) << name << " (" << field.name << "): " << reply.body;
      EXPECT_EQ(reply.body, "Failed to deserialize query string: duplicate field `" + field.name + "`")
          << name << " does not read " << row->query->name;
    }
  }
  // Most query fields are asked of the query decoding itself; where the handler reads its body
  // first, the body's refusal answers instead.
  EXPECT_GT(checked, 0);
  EXPECT_LT(decided_by_body, checked / 4);
}

}  // namespace
