// The :86: field read as each Dutch bank writes it. Subfields come first: where a field holds
// them, they say everything. A field of free text is read by the layout of the bank that wrote
// it, recognised by its own marks: Triodos' numbered pieces (">20", ">21"...), ING's older
// leading IBAN and BIC (in a transfer after the domestic account number), the labels of Knab
// ("REK:", "NAAM:") and ABN AMRO ("IBAN:", "BIC:", "NAAM:", "OMSCHRIJVING:"). What is not the
// counterparty is the description.
#include "bank/mt940_details.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.hpp"

namespace bank::mt940 {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The codes that open a subfield in the :86: field of Dutch banks ("/NAME/", "/REMI/"...). Only
// these delimit: a "/" inside a value, as in "EN/OF" or a date, is text.
constexpr std::array<std::string_view, 18> kSubfieldCodes = {"ACCW", "ADDR", "BBAN", "BENM", "BIC",  "CNTP",
                                                             "CSID", "EREF", "IBAN", "ISDT", "MARF", "NAME",
                                                             "ORDP", "PREF", "PURP", "REMI", "RTRN", "TRTP"};

// The code of the subfield that opens at `at`, or empty.
std::string_view subfield_code_at(std::string_view text, std::size_t at) {
  if (text[at] != '/') return {};
  const std::string_view rest = text.substr(at + 1);
  for (const std::string_view code : kSubfieldCodes) {
    if (rest.size() > code.size() && rest.starts_with(code) && rest[code.size()] == '/') return code;
  }
  return {};
}

// A subfield's value without the white space around it and without the "/" that closes it where
// the bank writes "//" between subfields (ING, Triodos).
std::string_view subfield_value(std::string_view value) {
  value = core::trim(value);
  if (value.ends_with('/')) value.remove_suffix(1);
  return core::trim(value);
}

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

struct Subfields {
  std::optional<std::string> name;
  std::optional<std::string> iban;
  std::optional<std::string> bic;
  std::optional<std::string> remittance;
  std::string_view leading;  // the text before the first subfield, trimmed
};

// A party as ING and Triodos write the counterparty after "/CNTP/", and ING's business statements
// the beneficiary after "/BENM/" and the ordering party after "/ORDP/": account, BIC, name and
// place, each closed by a "/" (a value wrapped over lines is joined as written). Rabobank and ABN
// AMRO write those two codes with an empty value and the party in subfields of their own after it
// ("/ORDP//NAME/...", "/ORDP//ID/..."): that is no party of this layout, nor is a value whose
// second part is neither empty nor a BIC.
struct Party {
  std::string_view account, bic, name;
};

std::optional<Party> party_of(std::string_view value) {
  std::array<std::string_view, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto slash = value.find('/');
    parts[i] = core::trim(value.substr(0, slash));
    if (slash == std::string_view::npos) break;
    value.remove_prefix(slash + 1);
  }
  if (!parts[1].empty() && !is_bic(parts[1])) return std::nullopt;
  if (parts[0].empty() && parts[2].empty()) return std::nullopt;
  return Party{parts[0], parts[1], parts[2]};
}

// The remittance text of "/REMI/": unstructured ("USTD//text"), a structured creditor reference
// ("STRD/CUR/reference", or Rabobank's ".../CDTRREF/reference"), or the text as it stands.
std::string_view remittance_text(std::string_view value) {
  if (value.starts_with("USTD//")) return core::trim(value.substr(6));
  if (value.starts_with("STRD/CUR/")) return core::trim(value.substr(9));
  if (const auto reference = value.find("/CDTRREF/"); reference != std::string_view::npos) {
    return core::trim(value.substr(reference + 9));
  }
  return value;
}

// Name, account, BIC and remittance from the subfields of a :86: field; nothing when it holds
// none. Text before the first subfield (ASN repeats account and name there) is kept aside. Of a
// code written twice the first non-empty value counts (Rabobank writes "/REMI//REMI/text"). The
// counterparty of a party's subfields is the one of "/CNTP/"; else, where the field names both
// the beneficiary and the ordering party, the one on the other side of the entry (the
// beneficiary of a debit, the ordering party of a credit), and where the side is not known the
// one written first.
std::optional<Subfields> read_subfields(std::string_view text, Side side) {
  std::size_t at = 0;
  while (at < text.size() && subfield_code_at(text, at).empty()) ++at;
  if (at == text.size()) return std::nullopt;
  const std::string_view leading = core::trim(text.substr(0, at));
  std::optional<std::string_view> name, iban, bic, accw, bban, remi;
  std::optional<Party> cntp, benm, ordp;
  bool benm_first = true;
  auto keep_first = [](std::optional<std::string_view>& slot, std::string_view value) {
    if (!slot && !value.empty()) slot = value;
  };
  auto keep_party = [](std::optional<Party>& slot, std::string_view value) {
    if (!slot) slot = party_of(value);
  };
  while (at < text.size()) {
    const std::string_view code = subfield_code_at(text, at);
    const std::size_t start = at + code.size() + 2;
    std::size_t end = start;
    while (end < text.size() && subfield_code_at(text, end).empty()) ++end;
    const std::string_view value = subfield_value(text.substr(start, end - start));
    if (code == "NAME") {
      keep_first(name, value);
    } else if (code == "IBAN") {
      keep_first(iban, value);
    } else if (code == "ACCW") {
      keep_first(accw, core::trim(value.substr(0, value.find(','))));  // account, then BIC
    } else if (code == "BBAN") {
      keep_first(bban, value);
    } else if (code == "BIC") {
      keep_first(bic, value);
    } else if (code == "CNTP") {
      keep_party(cntp, value);
    } else if (code == "BENM") {
      keep_party(benm, value);
    } else if (code == "ORDP") {
      keep_party(ordp, value);
      if (ordp && !benm) benm_first = false;
    } else if (code == "REMI") {
      keep_first(remi, remittance_text(value));
    }
    at = end;
  }
  const bool beneficiary = side == Side::Debit || (side == Side::Unknown && benm_first);
  const std::optional<Party>& party = cntp ? cntp : beneficiary ? (benm ? benm : ordp) : (ordp ? ordp : benm);
  const Party counterparty = party.value_or(Party{});
  Subfields fields;
  fields.name = non_empty(name ? *name : counterparty.name);
  fields.iban = non_empty(iban ? *iban : accw ? *accw : bban ? *bban : counterparty.account);
  fields.bic = non_empty(bic ? *bic : counterparty.bic);
  if (remi) fields.remittance = std::string(*remi);
  fields.leading = leading;
  return fields;
}

// ---- joining the lines of a field ----------------------------------------------------------

// One text from the lines of a field, in order. A line of 65 characters is full, and the bank
// wraps its text there at any byte, inside a word as well: a line that reaches 60 characters is
// taken for wrapped (exports drop the spaces that end a wrapped line), and the next joins it with
// nothing between. A line that ends sooner was ended by the bank, and so was a blank line: a space
// stands for each. White space on either side of a join is the padding of a line or a column (SNS
// and Rabobank fill their lines to 65 characters) and stands as one space too; a piece that opens
// an item of its own (a label such as "KENMERK:") is set apart by a space. The text has no white
// space at its ends.
class Joiner {
 public:
  static constexpr std::size_t kWrappedWidth = 60;

  // Starts the next line of the field; its text follows with add().
  void line(std::string_view whole) {
    std::size_t length = whole.size();
    while (length > 0 && is_space(whole[length - 1])) --length;
    if (started_ && (ended_short_ || length == 0)) space_ = true;
    started_ = true;
    std::size_t characters = 0;
    for (const char c : whole.substr(0, length)) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    }
    ended_short_ = characters < kWrappedWidth;
  }

  void add(std::string_view piece, bool own_item = false) {
    std::size_t lead = 0;
    while (lead < piece.size() && is_space(piece[lead])) ++lead;
    if (lead > 0 || own_item) space_ = true;
    piece.remove_prefix(lead);
    std::size_t length = piece.size();
    while (length > 0 && is_space(piece[length - 1])) --length;
    if (length > 0) {
      if (space_ && !text_.empty()) text_ += ' ';
      text_.append(piece.substr(0, length));
      space_ = false;
    }
    if (length < piece.size()) space_ = true;
  }

  void add_line(std::string_view whole) {
    line(whole);
    add(whole);
  }

  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  bool space_ = false;
  bool started_ = false;
  bool ended_short_ = false;
};

std::vector<std::string_view> lines_of(std::string_view field) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = field.find('\n', start);
    lines.push_back(field.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string without_line_breaks(std::string_view field) {
  std::string joined;
  joined.reserve(field.size());
  for (const char c : field) {
    if (c != '\n') joined += c;
  }
  return joined;
}


// ---- Triodos: numbered pieces ---------------------------------------------------------------

// Triodos writes the transaction code and then pieces that each open with ">" and two digits:
// ">10" the counterparty's domestic account (zeros where it has none), ">20" to ">29" the text in
// pieces of 27 characters cut at any byte (name, address and description run on from piece to
// piece), and ">31" the statement's own account. Where ">20" holds a BIC, ">21" holds the
// counterparty's IBAN and the text starts at ">22".
bool opens_piece(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && text[at] == '>' && is_digit(text[at + 1]) && is_digit(text[at + 2]);
}

std::optional<Details> triodos_details(std::string_view joined) {
  const bool coded = joined.size() >= 6 && is_digit(joined[0]) && is_digit(joined[1]) && is_digit(joined[2]) &&
                     opens_piece(joined, 3);
  if (!coded && !opens_piece(joined, 0)) return std::nullopt;
  struct Piece {
    int code;
    std::string_view text;
  };
  std::vector<Piece> pieces;
  std::size_t at = coded ? 3 : 0;
  while (at < joined.size()) {
    std::size_t next = at + 3;
    while (next < joined.size() && !opens_piece(joined, next)) ++next;
    pieces.push_back({(joined[at + 1] - '0') * 10 + (joined[at + 2] - '0'), joined.substr(at + 3, next - at - 3)});
    at = next;
  }
  auto piece = [&](int code) -> std::optional<std::string_view> {
    for (const Piece& p : pieces) {
      if (p.code == code) return p.text;
    }
    return std::nullopt;
  };
  Details details;
  const auto first = piece(20);
  const bool bic_first = first && is_bic(core::trim(*first));
  if (bic_first) {
    details.bic = std::string(core::trim(*first));
    if (const auto iban = piece(21); iban && !core::trim(*iban).empty()) details.iban = std::string(core::trim(*iban));
  }
  if (const auto account = piece(10); !details.iban && account) {
    const std::string_view number = core::trim(*account);
    if (number.find_first_not_of('0') != std::string_view::npos) details.iban = std::string(number);
  }
  std::string text;
  for (const Piece& p : pieces) {
    if (p.code < 20 || p.code > 29 || (bic_first && p.code <= 21)) continue;
    text.append(p.text);
  }
  details.description = std::string(core::trim(text));
  return details;
}

// ---- ING's older layout: the counterparty's IBAN and BIC first ------------------------------

// The position of `word` in `text` as a word of its own (white space or an end on both sides).
std::size_t find_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || is_space(text[at - 1]);
    const std::size_t end = at + word.size();
    if (starts && (end == text.size() || is_space(text[end]))) return at;
  }
  return std::string_view::npos;
}

// "NL57ABNA0987654321 ABNANL2A J AAP NOTPROVIDED kilometervergoeding": the IBAN, the BIC of the
// same country, then the name and the description without a mark between them. Only where the
// payer gave no end-to-end reference does the bank write "NOTPROVIDED" in its place, right
// after the name: there the name is known to end. Elsewhere all of it is the description.
std::optional<Details> ing_leading_details(const std::vector<std::string_view>& lines) {
  std::string_view first = lines.front();
  while (!first.empty() && is_space(first.front())) first.remove_prefix(1);
  const std::size_t iban_end = first.find(' ');
  if (iban_end == std::string_view::npos) return std::nullopt;
  const std::string_view iban = first.substr(0, iban_end);
  std::string_view rest = first.substr(iban_end);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::string_view bic = rest.substr(0, rest.find(' '));
  if (!is_iban_shape(iban) || !is_bic(bic) || bic.substr(4, 2) != iban.substr(0, 2)) return std::nullopt;
  Joiner joiner;
  joiner.line(lines.front());
  joiner.add(rest.substr(bic.size()));
  for (std::size_t i = 1; i < lines.size(); ++i) joiner.add_line(lines[i]);
  std::string text = joiner.take();
  Details details;
  details.iban = std::string(iban);
  details.bic = std::string(bic);
  constexpr std::string_view kNoReference = "NOTPROVIDED";
  if (const std::size_t mark = find_word(text, kNoReference); mark != std::string_view::npos && mark > 0) {
    details.name = std::string(core::trim(std::string_view(text).substr(0, mark)));
    details.description = std::string(core::trim(std::string_view(text).substr(mark + kNoReference.size())));
  } else {
    details.description = std::move(text);
  }
  return details;
}

// "0123456789 NL69INGB0123456789 INGBNL2A J. Janssen", then "20120123456789 Factuurnr 123456":
// ING's transfers before 2014 open with the counterparty's domestic account number, its IBAN and
// BIC, and its name, which fills the rest of that first line; the lines after it are the
// description.
std::optional<Details> ing_account_first_details(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> words;
  std::string_view rest = lines.front();
  for (int i = 0; i < 3; ++i) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  const std::string_view account = words[0];
  const std::string_view iban = words[1];
  const std::string_view bic = words[2];
  const bool number = !account.empty() && account.size() <= 10 &&
                      std::all_of(account.begin(), account.end(), [](char c) { return is_digit(c); });
  if (!number || !is_iban_shape(iban) || !is_bic(bic) || bic.substr(4, 2) != iban.substr(0, 2)) return std::nullopt;
  Details details;
  details.iban = std::string(iban);
  details.bic = std::string(bic);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  details.name = non_empty(rest);
  Joiner joiner;
  for (std::size_t i = 1; i < lines.size(); ++i) joiner.add_line(lines[i]);
  details.description = joiner.take();
  return details;
}

// ---- ING's older layout: a SEPA direct debit ------------------------------------------------

// "Europese Incasso, doorlopend NL58INGB0000003000 INGBNL2A JAAPJAAP FIETS NV NL10XXX100020000000
// SEPA 01000...": the words of the kind of payment, the creditor's IBAN and BIC, its name, its
// creditor identifier and "SEPA" (which a wrap may cut: "S EPA"), then the mandate and the text.

// A word of the kind of payment: letters, a "," after the last.
bool is_kind_word(std::string_view word) {
  if (word.ends_with(',')) word.remove_suffix(1);
  if (word.empty()) return false;
  for (const char c : word) {
    if (!is_upper(c) && !(c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

// A creditor identifier: the country, two check digits, a business code of three and the
// national identifier ("NL10XXX100020000000", "GB40G01SDDCITI00000011091334").
bool is_creditor_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 35) return false;
  if (!is_upper(text[0]) || !is_upper(text[1]) || !is_digit(text[2]) || !is_digit(text[3])) return false;
  for (const char c : text.substr(4)) {
    if (!is_upper(c) && !is_digit(c)) return false;
  }
  return true;
}

// Where "SEPA" ends when it is written from `at` on, spaces allowed before and between its
// letters, a space or the end after it; npos where it is not.
std::size_t sepa_end(std::string_view text, std::size_t at) {
  constexpr std::string_view kSepa = "SEPA";
  std::size_t matched = 0;
  while (at < text.size() && matched < kSepa.size()) {
    if (text[at] != ' ') {
      if (text[at] != kSepa[matched]) return std::string_view::npos;
      ++matched;
    }
    ++at;
  }
  if (matched < kSepa.size() || (at < text.size() && text[at] != ' ')) return std::string_view::npos;
  return at;
}

std::optional<Details> ing_direct_debit_details(const std::vector<std::string_view>& lines) {
  Joiner joiner;
  for (const std::string_view line : lines) joiner.add_line(line);
  const std::string text = joiner.take();
  struct Word {
    std::size_t begin, end;
  };
  std::vector<Word> words;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(text.find(' ', at), text.size());
    words.push_back({at, end});
    at = end;
  }
  const std::string_view view = text;
  auto word = [&](std::size_t i) { return view.substr(words[i].begin, words[i].end - words[i].begin); };
  std::size_t kind = 0;
  while (kind < words.size() && is_kind_word(word(kind))) ++kind;
  if (kind == 0 || kind + 3 >= words.size() || !is_iban_shape(word(kind)) || !is_bic(word(kind + 1))) {
    return std::nullopt;
  }
  for (std::size_t id = kind + 3; id < words.size(); ++id) {
    if (!is_creditor_id(word(id))) continue;
    const std::size_t after = sepa_end(view, words[id].end);
    if (after == std::string_view::npos) continue;
    Details details;
    details.iban = std::string(word(kind));
    details.bic = std::string(word(kind + 1));
    const std::size_t name = words[kind + 2].begin;
    details.name = std::string(view.substr(name, words[id - 1].end - name));
    std::string description(view.substr(0, words[kind - 1].end));
    if (const std::string_view rest = core::trim(view.substr(after)); !rest.empty()) {
      description += ' ';
      description.append(rest);
    }
    details.description = std::move(description);
    return details;
  }
  return std::nullopt;
}

// ---- Knab and ABN AMRO: labelled values -----------------------------------------------------

// Knab writes "REK: NL52RABO0326203011/NAAM: SOME NAME" on a line of its own; ABN AMRO sets
// "IBAN: ...", "BIC: ..." and "NAAM: ..." in columns of 32 characters, and the description
// after "OMSCHRIJVING:" (with "KENMERK:" and other items after it). A label counts at the start
// of a line or after a space or a "/".
enum class Label { Description, Name, Iban, Account, Bic };
struct LabelText {
  Label label;
  std::string_view text;
};
constexpr std::array<LabelText, 5> kLabels = {{{Label::Description, "OMSCHRIJVING:"},
                                               {Label::Name, "NAAM:"},
                                               {Label::Iban, "IBAN:"},
                                               {Label::Account, "REK:"},
                                               {Label::Bic, "BIC:"}}};

struct Labelled {
  Label label;
  std::size_t start;  // of the label
  std::string_view value;
  std::size_t end;  // of what the label and its value take of the line
};

std::vector<Labelled> labels_of(std::string_view line) {
  std::vector<Labelled> found;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (at > 0 && line[at - 1] != ' ' && line[at - 1] != '/') continue;
    for (const LabelText& l : kLabels) {
      if (line.substr(at).starts_with(l.text)) {
        found.push_back({l.label, at, {}, 0});
        at += l.text.size() - 1;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    Labelled& l = found[i];
    const std::size_t limit = i + 1 < found.size() ? found[i + 1].start : line.size();
    std::size_t start = l.start;
    for (const LabelText& text : kLabels) {
      if (text.label == l.label) start += text.text.size();
    }
    while (start < limit && is_space(line[start])) ++start;
    std::size_t end = start;
    if (l.label == Label::Iban || l.label == Label::Account || l.label == Label::Bic) {
      while (end < limit && !is_space(line[end]) && line[end] != '/') ++end;
    } else if (l.label == Label::Name) {
      // A name runs to the end of its column: two spaces, the next label or the end of the line.
      const std::size_t gap = line.substr(0, limit).find("  ", start);
      end = gap == std::string_view::npos ? limit : gap;
    } else {
      end = limit;
    }
    std::string_view value = line.substr(start, end - start);
    while (!value.empty() && (is_space(value.back()) || value.back() == '/')) value.remove_suffix(1);
    l.value = value;
    // Knab's "/" between two labelled values goes with the first.
    l.end = end < line.size() && line[end] == '/' ? end + 1 : end;
  }
  return found;
}

// Whether the text opens with a label of the bank's own, such as "KENMERK:" or "BETALINGSKENM.:".
bool opens_with_label(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (is_upper(text[at]) || text[at] == '.')) ++at;
  return at >= 2 && at < text.size() && text[at] == ':';
}

std::optional<Details> labelled_details(const std::vector<std::string_view>& lines) {
  std::vector<std::vector<Labelled>> labels;
  bool any = false;
  bool has_description = false;
  for (const std::string_view line : lines) {
    labels.push_back(labels_of(line));
    for (const Labelled& l : labels.back()) {
      any = true;
      if (l.label == Label::Description) has_description = true;
    }
  }
  if (!any) return std::nullopt;
  Details details;
  auto keep_first = [](std::optional<std::string>& slot, std::string_view value) {
    if (!slot && !value.empty()) slot = std::string(value);
  };
  // Without "OMSCHRIJVING:" what the labelled values leave of the field is the description;
  // with it, the description is what follows it.
  bool in_description = !has_description;
  Joiner joiner;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (in_description) joiner.line(line);
    std::size_t at = 0;
    auto add_text = [&](std::string_view piece) {
      if (in_description) joiner.add(piece, at == 0 && opens_with_label(core::trim(piece)));
    };
    for (const Labelled& l : labels[i]) {
      add_text(line.substr(at, l.start - at));
      switch (l.label) {
        case Label::Description:
          in_description = true;
          joiner.line(line);
          joiner.add(l.value);
          break;
        case Label::Name:
          keep_first(details.name, l.value);
          break;
        case Label::Iban:
        case Label::Account:
          keep_first(details.iban, l.value);
          break;
        case Label::Bic:
          keep_first(details.bic, l.value);
          break;
      }
      at = l.end;
    }
    add_text(line.substr(at));
  }
  details.description = joiner.take();
  return details;
}

}  // namespace

bool is_iban_shape(std::string_view text) {
  if (text.size() < 14 || text.size() > 34) return false;
  if (!is_upper(text[0]) || !is_upper(text[1]) || !is_digit(text[2]) || !is_digit(text[3])) return false;
  for (const char c : text.substr(4)) {
    if (!is_upper(c) && !is_digit(c)) return false;
  }
  return true;
}

bool is_bic(std::string_view text) {
  if (text.size() != 8 && text.size() != 11) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i < 6 ? !is_upper(c) : !(is_upper(c) || is_digit(c))) return false;
  }
  return true;
}

std::optional<Details> read_details(std::string_view field, Side side) {
  if (core::trim(without_line_breaks(field)).empty()) return std::nullopt;
  const std::string joined = without_line_breaks(field);
  if (auto fields = read_subfields(joined, side)) {
    Details details;
    details.name = std::move(fields->name);
    details.iban = std::move(fields->iban);
    details.bic = std::move(fields->bic);
    details.description = std::move(fields->remittance);
    // Subfields that name the counterparty and give no remittance leave as the description only
    // what the bank wrote before them: the rest is codes and references.
    if (!details.description && (details.name || details.iban)) details.description = std::string(fields->leading);
    return details;
  }
  const std::vector<std::string_view> lines = lines_of(field);
  if (auto triodos = triodos_details(core::trim(joined))) return triodos;
  if (auto ing = ing_leading_details(lines)) return ing;
  if (auto ing = ing_account_first_details(lines)) return ing;
  if (auto ing = ing_direct_debit_details(lines)) return ing;
  if (auto labelled = labelled_details(lines)) return labelled;
  Joiner joiner;
  for (const std::string_view line : lines) joiner.add_line(line);
  Details details;
  details.description = joiner.take();
  return details;
}

std::optional<std::string> subfield(std::string_view text, std::string_view code) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view found = subfield_code_at(text, at);
    if (found.empty()) {
      ++at;
      continue;
    }
    const std::size_t start = at + found.size() + 2;
    std::size_t end = start;
    while (end < text.size() && subfield_code_at(text, end).empty()) ++end;
    if (found == code) {
      if (const std::string_view value = subfield_value(text.substr(start, end - start)); !value.empty()) {
        return std::string(value);
      }
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace bank::mt940
