// Proposing the relation a receipt comes from: Jaro–Winkler similarity between normalised name
// keys, over the supplier line and over the words at the top of the receipt; and the normal form
// of a supplier text that learned supplier rules are stored under.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace documents {

struct RelationName {
  std::string id;
  std::string name;
};

struct SupplierMatch {
  std::string relation_id;
  std::string relation_name;
  double score = 0;
};

inline constexpr double kSupplierMatchThreshold = 0.75;

// Full Unicode lower-casing, then only letters and digits kept: "Albert Heijn B.V." -> "albertheijnbv".
std::string name_key(std::string_view text);
// The key of one word when it is longer than 2 bytes; nullopt otherwise ("B.V." has none).
std::optional<std::string> significant_word_key(std::string_view word);
// Jaro–Winkler over code points: window max/2 - 1, prefix bonus (at most 4) only above 0.7.
double name_similarity(std::string_view a, std::string_view b);
// The best similarity of the query key with the whole name's key and each significant word's key.
double relation_name_score(std::string_view query_key, std::string_view relation_name);

std::optional<SupplierMatch> supplier_name_match(std::string_view supplier, const std::vector<RelationName>& relations);
// Relation names among the words of the first 20 lines of the receipt text: each name's key run
// together, then the keys of its words (each longer than 2 bytes).
std::optional<SupplierMatch> relation_in_text_match(std::string_view text, const std::vector<RelationName>& relations);

// Letters and digits kept (ASCII letters lowered, other letters as written), everything else a
// blank, blanks collapsed: "Bakker Jansen B.V." -> "bakker jansen b v".
std::string normalize_supplier_pattern(std::string_view text);

core::Json supplier_match_json(const SupplierMatch& match);

}  // namespace documents
