#include "storage/taken_key.hpp"

#include <optional>
#include <string>
#include <vector>

namespace storage {

namespace {

constexpr std::string_view kUniqueFailed = "UNIQUE constraint failed: ";
// A statement's text is read this far at most: the values of a key sit in its first lines, and a
// statement with a large parameter (a document's bytes) is not scanned whole for them.
constexpr std::size_t kStatementBytesMax = 64 * 1024;

// One token of a statement: a quoted text, a number, a word or a single character.
struct Token {
  enum Kind { Text, Number, Word, Other } kind;
  std::string value;  // a text unquoted, a word as written
};

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::vector<Token> tokens_of(std::string_view sql) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\'') {
      std::string text;
      for (++i; i < sql.size(); ++i) {
        if (sql[i] != '\'') {
          text += sql[i];
        } else if (i + 1 < sql.size() && sql[i + 1] == '\'') {
          text += '\'';
          ++i;
        } else {
          break;
        }
      }
      ++i;
      out.push_back({Token::Text, std::move(text)});
    } else if (c == '"') {
      // A quoted name is a word.
      const auto end = sql.find('"', i + 1);
      const std::size_t stop = end == std::string_view::npos ? sql.size() : end;
      out.push_back({Token::Word, std::string(sql.substr(i + 1, stop - i - 1))});
      i = stop + 1;
    } else if ((c >= '0' && c <= '9') || c == '.') {
      const std::size_t start = i;
      while (i < sql.size() && (word_char(sql[i]) || sql[i] == '.')) ++i;
      out.push_back({Token::Number, std::string(sql.substr(start, i - start))});
    } else if (word_char(c)) {
      const std::size_t start = i;
      while (i < sql.size() && word_char(sql[i])) ++i;
      out.push_back({Token::Word, std::string(sql.substr(start, i - start))});
    } else {
      out.push_back({Token::Other, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

bool is_word(const Token& token, std::string_view word) {
  if (token.kind != Token::Word || token.value.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = token.value[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != word[i]) return false;
  }
  return true;
}

bool is_char(const Token& token, char c) { return token.kind == Token::Other && token.value.size() == 1 && token.value[0] == c; }

// The items of a parenthesised list that opens at `open`, split at its own commas: each the
// tokens between them. `end` is left after the closing parenthesis.
std::vector<std::vector<Token>> items_of(const std::vector<Token>& tokens, std::size_t open, std::size_t& end) {
  std::vector<std::vector<Token>> items(1);
  int depth = 0;
  for (std::size_t i = open; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (is_char(token, '(') && depth++ == 0) continue;
    if (is_char(token, ')') && --depth == 0) {
      end = i + 1;
      return items;
    }
    if (is_char(token, ',') && depth == 1) {
      items.emplace_back();
      continue;
    }
    items.back().push_back(token);
  }
  end = tokens.size();
  return {};
}

// The value an expression stands for when it is a literal: 'KP', 12, -3, and the first argument
// of COALESCE(…) where that is one (an update that keeps a column unless a value is given).
std::optional<std::string> literal_of(const std::vector<Token>& expression) {
  if (expression.size() == 1 && (expression[0].kind == Token::Text || expression[0].kind == Token::Number)) {
    return expression[0].value;
  }
  if (expression.size() == 2 && is_char(expression[0], '-') && expression[1].kind == Token::Number) {
    return "-" + expression[1].value;
  }
  if (expression.size() > 2 && is_word(expression[0], "COALESCE") && is_char(expression[1], '(')) {
    std::size_t end = 0;
    const auto arguments = items_of(expression, 1, end);
    if (!arguments.empty()) return literal_of(arguments.front());
  }
  return std::nullopt;
}

// Column by column, the literal values the statement writes: INSERT INTO t (a, b) VALUES (…) and
// UPDATE t SET a = …, b = … WHERE ….
std::vector<std::pair<std::string, std::string>> written_values(const std::vector<Token>& tokens) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  const auto skip_or = [&] {
    if (i + 1 < tokens.size() && is_word(tokens[i], "OR")) i += 2;
  };
  if (i < tokens.size() && is_word(tokens[i], "INSERT")) {
    ++i;
    skip_or();
    if (i + 2 >= tokens.size() || !is_word(tokens[i], "INTO")) return out;
    i += 2;  // INTO and the table
    if (i >= tokens.size() || !is_char(tokens[i], '(')) return out;
    std::size_t end = 0;
    const auto columns = items_of(tokens, i, end);
    if (end >= tokens.size() || !is_word(tokens[end], "VALUES")) return out;
    const auto values = items_of(tokens, end + 1, end);
    if (values.size() != columns.size()) return out;
    for (std::size_t n = 0; n < columns.size(); ++n) {
      if (columns[n].size() != 1) continue;
      if (auto value = literal_of(values[n])) out.emplace_back(columns[n][0].value, std::move(*value));
    }
  } else if (i < tokens.size() && is_word(tokens[i], "UPDATE")) {
    ++i;
    skip_or();
    i += 1;  // the table
    if (i >= tokens.size() || !is_word(tokens[i], "SET")) return out;
    ++i;
    // Assignments up to WHERE, each a column, "=" and an expression up to a comma of its own level.
    while (i + 2 < tokens.size() && tokens[i].kind == Token::Word && is_char(tokens[i + 1], '=')) {
      const std::string column = tokens[i].value;
      i += 2;
      std::vector<Token> expression;
      int depth = 0;
      for (; i < tokens.size(); ++i) {
        if (depth == 0 && (is_char(tokens[i], ',') || is_word(tokens[i], "WHERE"))) break;
        if (is_char(tokens[i], '(')) ++depth;
        if (is_char(tokens[i], ')')) --depth;
        expression.push_back(tokens[i]);
      }
      if (auto value = literal_of(expression)) out.emplace_back(column, std::move(*value));
      if (i >= tokens.size() || !is_char(tokens[i], ',')) break;
      ++i;
    }
  }
  return out;
}

// "analysis_dimensions" → "AnalysisDimension": the table's words, each capitalised, the last one
// singular.
std::string record_of(std::string_view table) {
  std::string out;
  bool capital = true;
  for (const char c : table) {
    if (c == '_') {
      capital = true;
      continue;
    }
    out += capital && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    capital = false;
  }
  if (out.ends_with("ies")) {
    out.replace(out.size() - 3, 3, "y");
  } else if (out.ends_with("s") && !out.ends_with("ss") && !out.ends_with("us") && !out.ends_with("is")) {
    out.pop_back();
  }
  return out;
}

}  // namespace

core::DomainError taken_key(std::string_view message, std::string_view statement) {
  std::string_view rest = message;
  if (rest.starts_with(kUniqueFailed)) rest.remove_prefix(kUniqueFailed.size());
  // "t.a, t.b": the table once, the columns in the key's order.
  std::string table;
  std::vector<std::string> columns;
  for (std::size_t start = 0; start < rest.size();) {
    auto end = rest.find(", ", start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view column = rest.substr(start, end - start);
    const auto dot = column.find('.');
    if (dot == std::string_view::npos) break;  // "index 'name'": a key over expressions
    table = std::string(column.substr(0, dot));
    columns.emplace_back(column.substr(dot + 1));
    start = end + 2;
  }
  if (columns.empty()) return core::DomainError::already_exists("Record", std::string(rest));
  // The company is the scope of most keys, not what the caller chose.
  if (columns.size() > 1 && columns.front() == "company_id") columns.erase(columns.begin());

  // The values the statement writes into the key: all of them for an insert, the changed ones
  // for an update (the others are the row's own, which the caller did not send).
  const auto written = written_values(tokens_of(statement.substr(0, kStatementBytesMax)));
  std::string value;
  for (const auto& column : columns) {
    for (const auto& [name, text] : written) {
      if (name == column) value += (value.empty() ? "" : "/") + text;
    }
  }
  if (value.empty()) {
    // No value of the key is in the statement's text: the key's columns say what is taken.
    for (const auto& name : columns) value += (value.empty() ? "" : ", ") + name;
  }
  return core::DomainError::already_exists(record_of(table), value);
}

}  // namespace storage
