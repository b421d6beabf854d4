#include "bank/packed_entries.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace bank {

namespace {

static_assert(std::is_trivially_copyable_v<core::Date> && std::is_trivially_copyable_v<core::Decimal>,
              "dates and amounts are packed as their bytes");

// Which of an entry's optional fields are present, and its two flags.
enum Present : std::uint16_t {
  kEntryId = 1 << 0,
  kValueDate = 1 << 1,
  kCounterpartyName = 1 << 2,
  kCounterpartyIban = 1 << 3,
  kCounterpartyBic = 1 << 4,
  kReference = 1 << 5,
  kTransactionType = 1 << 6,
  kMatchedRelation = 1 << 7,
  kMatchedAccount = 1 << 8,
  kMatchedInvoice = 1 << 9,
  kOpenItemReason = 1 << 10,
  kDebit = 1 << 11,
  kBooked = 1 << 12,
};

std::uint16_t present(const BankEntry& e) {
  std::uint16_t bits = 0;
  auto mark = [&](bool has, Present bit) {
    if (has) bits = static_cast<std::uint16_t>(bits | bit);
  };
  mark(e.entry_id.has_value(), kEntryId);
  mark(e.value_date.has_value(), kValueDate);
  mark(e.counterparty_name.has_value(), kCounterpartyName);
  mark(e.counterparty_iban.has_value(), kCounterpartyIban);
  mark(e.counterparty_bic.has_value(), kCounterpartyBic);
  mark(e.reference.has_value(), kReference);
  mark(e.transaction_type.has_value(), kTransactionType);
  mark(e.matched_relation_id.has_value(), kMatchedRelation);
  mark(e.matched_account_id.has_value(), kMatchedAccount);
  mark(e.matched_invoice_ref.has_value(), kMatchedInvoice);
  mark(e.match_open_item_reason.has_value(), kOpenItemReason);
  mark(e.credit_debit == CreditDebit::Debit, kDebit);
  mark(e.booked, kBooked);
  return bits;
}

}  // namespace

void PackedEntries::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    if (chunks_.empty() || chunks_.back().size() == kChunkBytes) {
      chunks_.emplace_back().reserve(kChunkBytes);
    }
    std::string& chunk = chunks_.back();
    const std::size_t piece = std::min(size, kChunkBytes - chunk.size());
    chunk.append(bytes, piece);
    bytes += piece;
    size -= piece;
  }
}

// Seven bits a byte, the lowest first; the high bit says that another byte follows.
void PackedEntries::write_length(std::size_t length) {
  unsigned char bytes[10];
  std::size_t n = 0;
  do {
    bytes[n] = static_cast<unsigned char>(length & 0x7F);
    length >>= 7;
    if (length != 0) bytes[n] |= 0x80;
    ++n;
  } while (length != 0);
  write(bytes, n);
}

void PackedEntries::write_text(std::string_view text) {
  write_length(text.size());
  write(text.data(), text.size());
}

void PackedEntries::push(const BankEntry& e, std::string_view key) {
  const std::uint16_t bits = present(e);
  write(&bits, sizeof bits);
  write(&e.date, sizeof e.date);
  if (e.value_date) write(&*e.value_date, sizeof *e.value_date);
  write(&e.amount, sizeof e.amount);
  write(&e.match_confidence, sizeof e.match_confidence);
  for (const auto* text : {&e.entry_id, &e.counterparty_name, &e.counterparty_iban, &e.counterparty_bic, &e.reference,
                           &e.transaction_type, &e.matched_relation_id, &e.matched_account_id, &e.matched_invoice_ref,
                           &e.match_open_item_reason}) {
    if (*text) write_text(**text);
  }
  write_text(e.description);
  write_text(key);
  ++count_;
}

// Past the end of a chunk, on to the next (freeing the one read when asked to).
void PackedEntries::Reader::step() {
  std::string& chunk = packed_->chunks_[chunk_];
  if (offset_ == chunk.size() && chunk_ + 1 < packed_->chunks_.size()) {
    if (release_) chunk = std::string();
    ++chunk_;
    offset_ = 0;
  }
}

void PackedEntries::Reader::read(void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    const std::string& chunk = packed_->chunks_[chunk_];
    const std::size_t piece = std::min(size, chunk.size() - offset_);
    std::memcpy(bytes, chunk.data() + offset_, piece);
    bytes += piece;
    size -= piece;
    offset_ += piece;
    step();
  }
}

std::size_t PackedEntries::Reader::read_length() {
  std::size_t length = 0;
  for (int shift = 0;; shift += 7) {
    unsigned char byte = 0;
    read(&byte, 1);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return length;
  }
}

void PackedEntries::Reader::read_text(std::string& out) {
  std::size_t size = read_length();
  out.clear();
  while (size > 0) {
    const std::string& chunk = packed_->chunks_[chunk_];
    const std::size_t piece = std::min(size, chunk.size() - offset_);
    out.append(chunk, offset_, piece);
    size -= piece;
    offset_ += piece;
    step();
  }
}

bool PackedEntries::Reader::next(BankEntry& e, std::string& key) {
  if (read_ == packed_->count_) {
    if (release_) packed_->chunks_.clear();
    return false;
  }
  std::uint16_t bits = 0;
  read(&bits, sizeof bits);
  read(&e.date, sizeof e.date);
  if ((bits & kValueDate) != 0) {
    e.value_date.emplace();
    read(&*e.value_date, sizeof *e.value_date);
  } else {
    e.value_date.reset();
  }
  read(&e.amount, sizeof e.amount);
  read(&e.match_confidence, sizeof e.match_confidence);
  const std::pair<std::optional<std::string>*, Present> texts[] = {
      {&e.entry_id, kEntryId},
      {&e.counterparty_name, kCounterpartyName},
      {&e.counterparty_iban, kCounterpartyIban},
      {&e.counterparty_bic, kCounterpartyBic},
      {&e.reference, kReference},
      {&e.transaction_type, kTransactionType},
      {&e.matched_relation_id, kMatchedRelation},
      {&e.matched_account_id, kMatchedAccount},
      {&e.matched_invoice_ref, kMatchedInvoice},
      {&e.match_open_item_reason, kOpenItemReason}};
  for (const auto& [text, bit] : texts) {
    if ((bits & bit) != 0) {
      if (!*text) text->emplace();
      read_text(**text);
    } else {
      text->reset();
    }
  }
  read_text(e.description);
  read_text(key);
  e.credit_debit = (bits & kDebit) != 0 ? CreditDebit::Debit : CreditDebit::Credit;
  e.booked = (bits & kBooked) != 0;
  ++read_;
  return true;
}

}  // namespace bank
