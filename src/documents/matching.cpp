/*
 * Scores relation names against a supplier line or the words of a receipt and returns the best one
 * that reaches the threshold. Both searches reduce names to keys with name_key or
 * significant_word_key, compare them with name_similarity and leave the choice to best_relation.
 * Equal scores go to the relation that comes first in the list, so its order matters.
 * normalize_supplier_pattern stands apart: it keeps word boundaries and its result plays no part
 * in the scoring.
 */
#include "documents/matching.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "documents/receipt.hpp"

namespace documents {

namespace {

std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = core::decode_utf8(text, pos);
    if (!decoded) {
      // An invalid byte stands for itself as one code point, so broken text can still be compared
      // and the loop moves on.
      out.push_back(static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    out.push_back(decoded->code_point);
    pos += decoded->length;
  }
  return out;
}

bool has_letter(std::string_view key) {
  for (char32_t c : code_points(key)) {
    if ((c < 0x80 && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'))) ||
        (c >= 0x80 && core::is_unicode_alphabetic(c))) {
      return true;
    }
  }
  return false;
}

// Keeps the first relation with the highest score; a later one wins only when strictly higher.
template <class Score>
std::optional<SupplierMatch> best_relation(const std::vector<RelationName>& relations, Score score_of) {
  const RelationName* best = nullptr;
  double best_score = 0;
  for (const auto& relation : relations) {
    const auto score = score_of(relation);
    if (!score) continue;
    // The null test lets the first scored relation in even at 0; comparing scores alone would pass
    // it over.
    if (best == nullptr || *score > best_score) {
      best = &relation;
      best_score = *score;
    }
  }
  // A score of exactly the threshold is accepted. An empty list, or one in which no relation got a
  // score, also ends here.
  if (best == nullptr || best_score < kSupplierMatchThreshold) return std::nullopt;
  return SupplierMatch{best->id, best->name, best_score};
}

}  // namespace

std::string name_key(std::string_view text) {
  const std::string lower = core::to_lower_unicode(text);
  std::string key;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const auto decoded = core::decode_utf8(lower, pos);
    if (!decoded) {
      // Invalid bytes vanish from a key without a trace, whereas code_points keeps them.
      ++pos;
      continue;
    }
    if (core::is_unicode_alphanumeric(decoded->code_point)) core::append_utf8(key, decoded->code_point);
    pos += decoded->length;
  }
  return key;
}

std::optional<std::string> significant_word_key(std::string_view word) {
  std::string key = name_key(word);
  // The size is in bytes, not characters: "Q8" gives "q8" and has no key, while "é1" takes three
  // bytes and has one.
  if (key.size() <= 2) return std::nullopt;
  return key;
}

double name_similarity(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = code_points(a_text);
  const std::u32string b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t longest = std::max(a.size(), b.size());
  // Matching characters may lie this far apart: 2 for a longest length of 6. Length 1 is handled
  // apart because 0 - 1 would wrap around in an unsigned type.
  const std::size_t window = longest / 2 >= 1 ? longest / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(b.size(), i + window + 1);
    for (std::size_t j = from; j < to; ++j) {
      // Each character of b is used at most once, so "aa" against "a" counts one match, not two.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = true;
        b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  // Walks the matched characters of both texts in order and counts the places where they differ.
  // Both sides have the same number of matches, so the search for the next one in b cannot run
  // past its end.
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  // For "martha" and "marhta" all 6 characters match and 2 are out of place, which halves to 1: (1
  // + 1 + 5/6) / 3 = 0.944. With the shared prefix "mar" the result becomes 0.944 + 0.3 * 0.056 =
  // 0.961. The division by m relies on the return for zero matches above.
  const double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                       (m - static_cast<double>(transpositions / 2)) / m) /
                      3.0;
  if (jaro <= 0.7) return jaro;
  // At most 4 * 0.1 of the distance to 1 is added, so the score cannot exceed 1.
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return jaro + 0.1 * static_cast<double>(prefix) * (1.0 - jaro);
}

double relation_name_score(std::string_view query_key, std::string_view relation_name) {
  const std::string whole = name_key(relation_name);
  // The query must already be a key, while the relation name is keyed here. A name without letters
  // or digits scores 0, even against an empty query, which name_similarity would call equal.
  if (whole.empty()) return 0.0;
  double score = name_similarity(query_key, whole);
  // One matching word is enough: the query "jansen" scores 1.0 on "Bakker Jansen", though the
  // whole key "bakkerjansen" is much longer.
  for (std::string_view word : core::split_unicode_whitespace(relation_name)) {
    if (const auto key = significant_word_key(word)) score = std::max(score, name_similarity(query_key, *key));
  }
  return score;
}

std::optional<SupplierMatch> supplier_name_match(std::string_view supplier, const std::vector<RelationName>& relations) {
  const std::string query = name_key(supplier);
  if (query.empty()) return std::nullopt;
  return best_relation(relations, [&](const RelationName& relation) -> std::optional<double> {
    return relation_name_score(query, relation.name);
  });
}

std::optional<SupplierMatch> relation_in_text_match(std::string_view text, const std::vector<RelationName>& relations) {
  std::vector<std::string> words;
  const auto lines = text_lines(text);
  for (std::size_t i = 0; i < lines.size() && i < 20; ++i) {
    for (std::string_view word : core::split_unicode_whitespace(lines[i])) {
      auto key = significant_word_key(word);
      // Words of digits only, such as amounts and dates, are left out: "12-03-2024" has the key
      // "12032024" and could otherwise resemble a number in a name.
      if (key && has_letter(*key)) words.push_back(std::move(*key));
    }
  }
  if (words.empty()) return std::nullopt;
  return best_relation(relations, [&](const RelationName& relation) -> std::optional<double> {
    // The whole name run together first, so a receipt that prints "ALBERTHEIJN" finds "Albert
    // Heijn" and "Q8NL" finds "Q8 NL", whose words are too short for keys of their own.
    std::vector<std::string> keys;
    if (auto whole = significant_word_key(relation.name)) keys.push_back(std::move(*whole));
    for (std::string_view word : core::split_unicode_whitespace(relation.name)) {
      if (auto key = significant_word_key(word)) keys.push_back(std::move(*key));
    }
    // A name such as "HP" has no key longer than 2 bytes and takes no part in the search.
    if (keys.empty()) return std::nullopt;
    double score = 0;
    for (const auto& word : words) {
      // The closest single pair decides, so a receipt word "ALBERT" gives "Albert Heijn" 1.0
      // without the second word being seen.
      for (const auto& key : keys) score = std::max(score, name_similarity(word, key));
    }
    return score;
  });
}

std::string normalize_supplier_pattern(std::string_view text) {
  std::string spaced;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = core::decode_utf8(text, pos);
    if (!decoded) {
      spaced.push_back(' ');
      ++pos;
      continue;
    }
    const char32_t c = decoded->code_point;
    if (core::is_unicode_alphanumeric(c)) {
      // Only A to Z are lowered, so "CAFÉ" becomes "cafÉ". Rules are stored under this form, and
      // changing it would stop new texts from meeting those already stored.
      core::append_utf8(spaced, c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c);
    } else {
      spaced.push_back(' ');
    }
    pos += decoded->length;
  }
  std::string out;
  for (std::string_view piece : core::split(spaced, ' ')) {
    // Neighbouring, leading and trailing blanks yield empty pieces; skipping them turns "jansen b
    // v " into "jansen b v". Text without letters or digits gives an empty string.
    if (piece.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

core::Json supplier_match_json(const SupplierMatch& match) {
  return core::Json::object(
      {{"relation_id", match.relation_id}, {"relation_name", match.relation_name}, {"score", match.score}});
}

}  // namespace documents
