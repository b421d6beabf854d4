#include "integrations/providers/exact_json.hpp"

#include "decode/json_reader.hpp"

namespace integrations::exact {

namespace {

// Walks one value, recording number literals under their pointer. The text was parsed before, so
// a failure only ends the walk early.
class Walker {
 public:
  Walker(std::string_view text, std::unordered_map<std::string, std::string>& out) : reader_(text), out_(out) {}

  bool value(std::string& pointer) {
    const int c = reader_.peek_token();
    switch (c) {
      case decode::JsonReader::kEnd:
        return false;
      case '"': {
        reader_.eat();
        std::string_view ignored;
        return reader_.parse_string(ignored);
      }
      case '[':
        return array(pointer);
      case '{':
        return object(pointer);
      case 'n':
      case 't':
      case 'f':
        return reader_.skip_value();
      default: {
        const std::size_t start = reader_.index();
        if (!reader_.skip_value()) return false;
        out_.insert_or_assign(pointer, std::string(reader_.text().substr(start, reader_.index() - start)));
        return true;
      }
    }
  }

 private:
  bool array(std::string& pointer) {
    reader_.eat();
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      bool has_next = false;
      if (!reader_.next_element(first, has_next)) return false;
      if (!has_next) break;
      const std::size_t length = pointer.size();
      pointer += '/';
      pointer += std::to_string(i);
      const bool ok = value(pointer);
      pointer.resize(length);
      if (!ok) return false;
    }
    return reader_.end_sequence();
  }

  bool object(std::string& pointer) {
    reader_.eat();
    bool first = true;
    for (;;) {
      bool has_next = false;
      std::string_view key;
      if (!reader_.next_key(first, has_next)) return false;
      if (!has_next) break;
      if (!reader_.parse_key(key)) return false;
      const std::size_t length = pointer.size();
      pointer += '/';
      pointer += pointer_step(key);
      const bool ok = reader_.parse_colon() && value(pointer);
      pointer.resize(length);
      if (!ok) return false;
    }
    return reader_.end_map();
  }

  decode::JsonReader reader_;
  std::unordered_map<std::string, std::string>& out_;
};

}  // namespace

NumberTexts NumberTexts::of(std::string_view json_text) {
  NumberTexts numbers;
  std::string pointer;
  Walker(json_text, numbers.texts_).value(pointer);
  return numbers;
}

const std::string* NumberTexts::find(const std::string& pointer) const {
  auto at = texts_.find(pointer);
  return at == texts_.end() ? nullptr : &at->second;
}

std::optional<core::Decimal> decimal_from_number_text(std::string_view literal) {
  // Decimal::parse reads plain text and, failing that, the exponent form: exactly the JSON grammar
  // of a number (which has no "_" and no blanks, so nothing looser gets through).
  auto value = core::Decimal::parse(literal);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<core::Decimal> decimal_from_plain_text(std::string_view text) {
  // parse_plain also takes "_" between digits; a service's amount text never holds one, and one
  // that does is refused here rather than read as another number.
  if (text.find('_') != std::string_view::npos) return std::nullopt;
  auto value = core::Decimal::parse_plain(text);
  if (!value) return std::nullopt;
  return *value;
}

std::string pointer_step(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<core::Decimal> amount_at(const core::Json& object, const std::string& pointer, std::string_view key,
                                       const NumberTexts& numbers) {
  const core::Json* value = object.find(key);
  if (value == nullptr) return std::nullopt;
  if (const std::string* text = value->as_string()) return decimal_from_plain_text(*text);
  if (!value->is_number()) return std::nullopt;
  const std::string* literal = numbers.find(pointer + "/" + pointer_step(key));
  if (literal == nullptr) return std::nullopt;
  return decimal_from_number_text(*literal);
}

}  // namespace integrations::exact
