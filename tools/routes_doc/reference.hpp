// The reference of the API routes (docs/routes.md): every route of the live route table with its
// rights, and the fields of the query and body records its handler reads. The route table and
// the rights come from the table the server mounts; the fields from the records' own
// descriptions; which record a route reads is written down route by route in route_records.cpp,
// and the docs tests hold those rows to the handlers.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"

namespace routes_doc {

struct RecordDoc;

// The text of a link to a record's entry in the reference.
using LinkText = std::function<std::string(const RecordDoc&)>;

struct FieldDoc {
  std::string name;
  // "required", "optional", "default `false`", ...
  std::string presence;
  // The value's kind ("text", "list of [Line](#line)"), and the records it names.
  std::string (*type)(const LinkText& link) = nullptr;
  void (*records)(std::vector<const RecordDoc*>& out) = nullptr;
  std::size_t bytes_max = 0;  // a text field's bound in bytes; 0: none
  // The member is a std::optional: a body may send null for it (a query string has no null).
  bool nullable = false;
};

struct RecordDoc {
  std::string name;  // as refusals name it
  std::string kind;  // "struct", "struct variant", or "choice"
  std::string tag;   // a choice: the member whose value names the alternative
  // A choice: one entry per alternative, named by the tag's value.
  std::vector<FieldDoc> fields;
};

enum class BodyForm {
  None,    // the route reads no body
  Json,    // a JSON body decoded into `body`
  Upload,  // multipart/form-data (the note names the parts)
};

// Which records one route reads.
struct RouteRecords {
  std::string_view method;
  std::string_view pattern;
  const RecordDoc* query = nullptr;
  BodyForm form = BodyForm::None;
  const RecordDoc* body = nullptr;
  std::string_view note;
};

// Every row, in the order of the route table. A route whose pattern ends in "/" and has no row
// of its own takes the row of the pattern without it (an area's "/" route answers at both).
std::span<const RouteRecords> route_records();

// The row for a route, or null.
const RouteRecords* records_of(std::string_view method, std::string_view pattern);

// The routes the server mounts (app::build_api_routes over a state that is never used).
http::Router live_routes();

// The whole reference, as docs/routes.md holds it.
std::string write_reference(const http::Router& routes);

// How the reference is written again, for the test that compares it with the file.
inline constexpr std::string_view kRegenerate =
    "cmake --build build/debug --target quorvane_routes_doc && "
    "build/debug/tools/routes_doc/quorvane_routes_doc docs/routes.md";

}  // namespace routes_doc
