#include "routes_doc/reference.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "app/routes.hpp"
#include "http/app_state.hpp"

namespace routes_doc {

namespace {

constexpr std::string_view kApiPrefix = "/api/v1/";

constexpr std::string_view kIntroduction = R"(# API routes

Every route of the JSON API with the rights a caller needs, where it finds the company it works on,
and the fields of the query string and the body it reads. Written by the `quorvane_routes_doc` tool
from the route table the server mounts and the request records its handlers decode; do not edit it
by hand. After a change to a route or a record, write it again from the checkout with

    {regenerate}

(`test_docs` fails while this file differs from what the tool writes.)

## How to read it

**Rights.** *public*: no credentials. *signed in*: a session (header `x-session-id`) or an API key
(header `Authorization: Bearer <key>`) that may reach the route's company. *key `a`*: also that
permission key, through a group of the caller in that company (*any key of* lists several, one of
which is enough; *keys `a` and `b`* needs each of them); a missing key is refused with 400
`error.permission_denied`. *global `a`*: a session whose user holds the key through a group of
company `default` (403 `error.access_denied.admin_only` otherwise). *session only*: an API key alone
is refused. What follows a semicolon is what the handler asks instead or as well for some requests.
A company the caller may not address is refused with 403 `error.access_denied.company`.

**Company.** *query*: the query string's `company_id` (`default` when absent or blank). *body*: the
body's `company_id`, else the query's. *body only*: the body's `company_id` alone (`default` when
absent). *path*: the path's `:id`. *none*: the route works on no company (the caller's own account,
the installation, or a public route).

**Bodies.** A JSON body is sent with `Content-Type: application/json` (415 otherwise) and is at most
2 MiB unless the route says otherwise (a public route's at most 16 KiB). It is a JSON object whose
keys are matched exactly; keys the record does not name are skipped and a key given twice is
refused (422). The same record is also read from a JSON array of its values in field order (an
optional field given as null there). An *upload* is `multipart/form-data`.

**Presence.** *required*: the key must be there (null only where the type says "or null").
*optional*: absent or null leaves the field empty. *default*: absent keeps the value shown; null
is refused unless the type says "or null".

**Types.** *text*: a JSON string; *integer (i32)*, *(u8)* and the like: a JSON number in that range;
*decimal*: an amount as a JSON string such as `"1250.00"` (a bare number is refused); *date*: a
string `YYYY-MM-DD`; *any JSON*: kept as sent. A query string carries text, `true`/`false` and
integers only, percent-encoded; a key given twice is refused (400).
)";

std::string escape_cell(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '|') out += "\\|";
    else out += c;
  }
  return out;
}

// The anchor a heading gets on the usual Markdown hosts: lower case, letters, digits, "-" and "_"
// kept, spaces as "-", the rest dropped.
std::string anchor_of(std::string_view heading) {
  std::string anchor;
  for (char c : heading) {
    if (c >= 'A' && c <= 'Z') anchor += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') anchor += c;
    else if (c == ' ') anchor += '-';
  }
  return anchor;
}

std::string area_of(std::string_view pattern) {
  if (!pattern.starts_with(kApiPrefix)) return std::string(pattern);
  std::string_view rest = pattern.substr(kApiPrefix.size());
  return std::string(kApiPrefix) + std::string(rest.substr(0, rest.find('/')));
}

std::string rights_text(const http::Rights& rights) {
  std::string text;
  switch (rights.kind()) {
    case http::Rights::Kind::Public: text = "public"; break;
    case http::Rights::Kind::SignedIn: text = "signed in"; break;
    case http::Rights::Kind::Key:
      text = rights.keys().size() == 1 ? "key" : (rights.all_keys() ? "keys" : "any key of");
      for (std::size_t i = 0; i < rights.keys().size(); ++i) {
        const char* between = i == 0 ? "" : (rights.all_keys() && i + 1 == rights.keys().size() ? " and" : ",");
        text += fmt::format("{} `{}`", between, rights.keys()[i]);
      }
      break;
    case http::Rights::Kind::Global: text = fmt::format("global `{}`", rights.keys().front()); break;
  }
  if (rights.needs_session()) text += ", session only";
  if (!rights.handler_asks().empty()) text += fmt::format("; {}", rights.handler_asks());
  return text;
}

std::string company_text(const http::Rights& rights) {
  std::string text(rights.company_text());
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

std::string size_text(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
  if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

// Every record the rows name, with what they name in turn, each under a heading of its own.
class RecordIndex {
 public:
  explicit RecordIndex(std::span<const RouteRecords> rows) {
    for (const auto& row : rows) {
      add(row.query);
      add(row.body);
    }
    for (const auto& row : rows) {
      if (row.query != nullptr) query_only_.insert(row.query);
    }
    for (const RecordDoc* record : order_) {
      for (const auto& field : record->fields) {
        std::vector<const RecordDoc*> named;
        field.records(named);
        for (const RecordDoc* inner : named) query_only_.erase(inner);
      }
    }
    for (const auto& row : rows) query_only_.erase(row.body);
    std::vector<const RecordDoc*> sorted = order_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const RecordDoc* a, const RecordDoc* b) { return a->name < b->name; });
    std::map<std::string, int> uses;
    for (const RecordDoc* record : sorted) {
      const int n = ++uses[record->name];
      const std::string heading = n == 1 ? record->name : fmt::format("{} ({})", record->name, n);
      headings_.emplace(record, heading);
    }
    sorted_ = std::move(sorted);
  }

  const std::vector<const RecordDoc*>& sorted() const { return sorted_; }
  // Read from query strings alone, which carry no null.
  bool query_only(const RecordDoc& record) const { return query_only_.contains(&record); }
  const std::string& heading(const RecordDoc& record) const { return headings_.at(&record); }
  std::string link(const RecordDoc& record) const {
    return fmt::format("[{}](#{})", heading(record), anchor_of(heading(record)));
  }

 private:
  void add(const RecordDoc* record) {
    if (record == nullptr || !seen_.insert(record).second) return;
    order_.push_back(record);
    for (const auto& field : record->fields) {
      std::vector<const RecordDoc*> named;
      field.records(named);
      for (const RecordDoc* inner : named) add(inner);
    }
  }

  std::set<const RecordDoc*> seen_;
  std::set<const RecordDoc*> query_only_;
  std::vector<const RecordDoc*> order_;
  std::vector<const RecordDoc*> sorted_;
  std::map<const RecordDoc*, std::string> headings_;
};

std::string body_text(const http::Router& routes, const http::Router::Listed& route, const RouteRecords& row,
                      const RecordIndex& index) {
  std::string text;
  switch (row.form) {
    case BodyForm::None: text = "—"; break;
    case BodyForm::Json: text = index.link(*row.body); break;
    case BodyForm::Upload: text = fmt::format("upload: {}", row.note); break;
  }
  if (const http::LargeBody* large = routes.large_body_of(route.method, route.pattern)) {
    text += fmt::format(", up to {}", size_text(large->bytes_max));
  } else if (row.form != BodyForm::None &&
             http::Router::body_size_max_of(route.rights) != http::kDefaultBodySizeMaxBytes) {
    text += fmt::format(", up to {}", size_text(http::Router::body_size_max_of(route.rights)));
  }
  return text;
}

}  // namespace

const RouteRecords* records_of(std::string_view method, std::string_view pattern) {
  for (const auto& row : route_records()) {
    if (row.method == method && row.pattern == pattern) return &row;
  }
  if (pattern.size() > 1 && pattern.ends_with('/')) return records_of(method, pattern.substr(0, pattern.size() - 1));
  return nullptr;
}

http::Router live_routes() {
  // Building the table only binds the state into the handlers; none of them runs here.
  auto state = std::make_shared<const http::AppState>();
  return app::build_api_routes(state);
}

std::string write_reference(const http::Router& routes) {
  const auto listed = routes.list();
  const RecordIndex index(route_records());

  std::vector<std::string> areas;
  std::map<std::string, std::vector<const http::Router::Listed*>> by_area;
  for (const auto& route : listed) {
    const std::string area = area_of(route.pattern);
    auto& list = by_area[area];
    if (list.empty()) areas.push_back(area);
    list.push_back(&route);
  }

  std::string out = fmt::format(fmt::runtime(std::string(kIntroduction)), fmt::arg("regenerate", kRegenerate));
  out += fmt::format("\n## Areas\n\n{} routes in {} areas; the request records follow under [Records](#records).\n\n",
                     listed.size(), areas.size());
  for (const auto& area : areas) {
    out += fmt::format("- [`{}`](#{}) ({})\n", area, anchor_of(area), by_area[area].size());
  }

  for (const auto& area : areas) {
    out += fmt::format("\n## {}\n\n| Method | Path | Rights | Company | Query | Body |\n|---|---|---|---|---|---|\n", area);
    for (const auto* route : by_area[area]) {
      const std::string_view method = http::method_name(route->method);
      const RouteRecords* row = records_of(method, route->pattern);
      const std::string query = row && row->query ? index.link(*row->query) : "—";
      const std::string body = row ? body_text(routes, *route, *row, index) : "(not described)";
      out += fmt::format("| {} | `{}` | {} | {} | {} | {} |\n", method, route->pattern,
                         escape_cell(rights_text(route->rights)), company_text(route->rights), escape_cell(query),
                         escape_cell(body));
    }
  }

  const LinkText link = [&index](const RecordDoc& record) { return index.link(record); };
  out += "\n## Records\n";
  for (const RecordDoc* record : index.sorted()) {
    out += fmt::format("\n### {}\n\n", index.heading(*record));
    if (record->kind == "choice") {
      out += fmt::format(
          "One of these records, chosen by the value of its member `{}`; the other members are the chosen "
          "record's fields.\n\n| `{}` | Record |\n|---|---|\n",
          record->tag, record->tag);
      for (const auto& alternative : record->fields) {
        out += fmt::format("| `\"{}\"` | {} |\n", alternative.name, escape_cell(alternative.type(link)));
      }
      continue;
    }
    if (record->fields.empty()) {
      out += "No fields of its own.\n";
      continue;
    }
    out += "| Field | Type | Presence |\n|---|---|---|\n";
    for (const auto& field : record->fields) {
      std::string type = field.type(link);
      if (field.nullable && !index.query_only(*record)) type += " or null";
      if (field.bytes_max > 0) type += fmt::format(", at most {} bytes", field.bytes_max);
      out += fmt::format("| `{}` | {} | {} |\n", field.name, escape_cell(type), escape_cell(field.presence));
    }
  }
  return out;
}

}  // namespace routes_doc
