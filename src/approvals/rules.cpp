#include "approvals/rules.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace approvals {

namespace {

using core::Json;

constexpr std::string_view kJournal = "journal";
constexpr std::string_view kAmountOver = "amount_over";
constexpr std::string_view kJournalAndAmount = "journal_and_amount";
constexpr std::string_view kEntityChange = "entity_change";

// The fields of one trigger variant: by name in the object form, by place (0-based, in
// declaration order, after the type name) in the array form.
class FieldSource {
 public:
  FieldSource(const Json& value, std::string_view type) : value_(value), type_(type) {}

  std::expected<std::string, std::string> text(std::size_t index, std::string_view name) const {
    const Json* field = lookup(index, name);
    if (field == nullptr) return std::unexpected(fmt::format("{}: missing field `{}`", type_, name));
    const std::string* text = field->as_string();
    if (text == nullptr) return std::unexpected(fmt::format("{}: field `{}` must be a string", type_, name));
    return *text;
  }

  std::expected<core::Decimal, std::string> decimal(std::size_t index, std::string_view name) const {
    auto raw = text(index, name);
    if (!raw) return std::unexpected(raw.error());
    auto parsed = core::Decimal::parse(*raw);
    if (!parsed) return std::unexpected(fmt::format("{}: field `{}`: {}", type_, name, parsed.error()));
    return *parsed;
  }

 private:
  const Json* lookup(std::size_t index, std::string_view name) const {
    if (value_.is_object()) return value_.find(name);
    // Array form: element 0 is the type name, the fields follow.
    const Json::Array* items = value_.as_array();
    if (items == nullptr || index + 1 >= items->size()) return nullptr;
    return &(*items)[index + 1];
  }

  const Json& value_;
  std::string_view type_;
};

template <class T>
std::expected<RuleTrigger, std::string> wrap(T variant) {
  return RuleTrigger{std::move(variant)};
}

std::size_t field_count(std::string_view type) {
  if (type == kJournal) return 1;
  if (type == kAmountOver) return 2;
  if (type == kJournalAndAmount) return 3;
  if (type == kEntityChange) return 2;
  return 0;
}

std::expected<RuleTrigger, std::string> read_variant(const Json& value, std::string_view type) {
  FieldSource fields(value, type);
  if (type == kJournal) {
    auto journal_id = fields.text(0, "journal_id");
    if (!journal_id) return std::unexpected(journal_id.error());
    return wrap(RuleTrigger::Journal{*journal_id});
  }
  if (type == kAmountOver) {
    auto amount = fields.decimal(0, "amount");
    if (!amount) return std::unexpected(amount.error());
    auto side = fields.text(1, "side");
    if (!side) return std::unexpected(side.error());
    return wrap(RuleTrigger::AmountOver{*amount, *side});
  }
  if (type == kJournalAndAmount) {
    auto journal_id = fields.text(0, "journal_id");
    if (!journal_id) return std::unexpected(journal_id.error());
    auto amount = fields.decimal(1, "amount");
    if (!amount) return std::unexpected(amount.error());
    auto side = fields.text(2, "side");
    if (!side) return std::unexpected(side.error());
    return wrap(RuleTrigger::JournalAndAmount{*journal_id, *amount, *side});
  }
  if (type == kEntityChange) {
    auto entity_type = fields.text(0, "entity_type");
    if (!entity_type) return std::unexpected(entity_type.error());
    auto operation = fields.text(1, "operation");
    if (!operation) return std::unexpected(operation.error());
    return wrap(RuleTrigger::EntityChange{*entity_type, *operation});
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `journal`, `amount_over`, `journal_and_amount`, `entity_change`",
      type));
}

bool is_debit(std::string_view side) { return side == "debit"; }

bool amount_reached(const storage::Transaction& transaction, const core::Decimal& threshold,
                    std::string_view side) {
  const auto wanted = is_debit(side) ? storage::DebitCredit::Debit : storage::DebitCredit::Credit;
  return max_line_amount_on_side(transaction.lines, wanted, core::Decimal()) >= threshold;
}

std::optional<std::string> check_amount_and_side(const core::Decimal& amount, std::string_view side) {
  if (!amount.is_positive()) return std::string("error.approval.amount_positive");
  if (side != "debit" && side != "credit") return std::string("error.approval.side_invalid");
  return std::nullopt;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

}  // namespace

std::expected<RuleTrigger, std::string> parse_rule_trigger(std::string_view json_text) {
  auto parsed = Json::parse(json_text, kTriggerJsonSizeMax);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& value = *parsed;
  if (value.is_object()) {
    const Json* type = value.find("type");
    if (type == nullptr) return std::unexpected(std::string("missing field `type`"));
    if (!type->is_string()) return std::unexpected(std::string("field `type` must be a string"));
    return read_variant(value, *type->as_string());
  }
  if (const Json::Array* items = value.as_array()) {
    if (items->empty() || !(*items)[0].is_string()) {
      return std::unexpected(std::string("an array trigger starts with its type name"));
    }
    const std::string& type = *(*items)[0].as_string();
    const std::size_t fields = field_count(type);
    if (fields != 0 && items->size() != fields + 1) {
      return std::unexpected(
          fmt::format("{}: an array trigger holds the type and {} fields, not {} elements", type, fields,
                      items->size()));
    }
    return read_variant(value, type);
  }
  return std::unexpected(std::string("a trigger is a JSON object or array"));
}

std::string serialize_rule_trigger(const RuleTrigger& trigger) {
  struct Writer {
    Json operator()(const RuleTrigger::Journal& t) const {
      return Json::object({{"type", kJournal}, {"journal_id", t.journal_id}});
    }
    Json operator()(const RuleTrigger::AmountOver& t) const {
      return Json::object({{"type", kAmountOver}, {"amount", Json::decimal(t.amount)}, {"side", t.side}});
    }
    Json operator()(const RuleTrigger::JournalAndAmount& t) const {
      return Json::object({{"type", kJournalAndAmount},
                           {"journal_id", t.journal_id},
                           {"amount", Json::decimal(t.amount)},
                           {"side", t.side}});
    }
    Json operator()(const RuleTrigger::EntityChange& t) const {
      return Json::object({{"type", kEntityChange}, {"entity_type", t.entity_type}, {"operation", t.operation}});
    }
  };
  return std::visit(Writer{}, trigger.value).dump();
}

std::optional<std::string> validate_approval_rule(const ApprovalRule& rule) {
  if (core::is_blank(rule.name)) return std::string("error.approval.name_required");
  if (core::is_blank(rule.approver_group_id)) return std::string("error.approval.group_required");
  struct Checker {
    std::optional<std::string> operator()(const RuleTrigger::Journal& t) const {
      if (core::is_blank(t.journal_id)) return std::string("error.approval.journal_required");
      return std::nullopt;
    }
    std::optional<std::string> operator()(const RuleTrigger::AmountOver& t) const {
      return check_amount_and_side(t.amount, t.side);
    }
    std::optional<std::string> operator()(const RuleTrigger::JournalAndAmount& t) const {
      if (core::is_blank(t.journal_id)) return std::string("error.approval.journal_required");
      return check_amount_and_side(t.amount, t.side);
    }
    std::optional<std::string> operator()(const RuleTrigger::EntityChange& t) const {
      if (!one_of(t.entity_type, {"ledger_account", "relation", "journal", "company"})) {
        return std::string("error.approval.entity_type_invalid");
      }
      if (!one_of(t.operation, {"any", "create", "update", "delete"})) {
        return std::string("error.approval.operation_invalid");
      }
      return std::nullopt;
    }
  };
  return std::visit(Checker{}, rule.trigger.value);
}

core::Decimal max_line_amount_on_side(const std::vector<storage::TransactionLine>& lines,
                                      storage::DebitCredit side, const core::Decimal& start) {
  core::Decimal largest = start;
  for (const auto& line : lines) {
    if (line.debit_credit == side && line.amount_in_base() > largest) largest = line.amount_in_base();
  }
  return largest;
}

bool trigger_matches(const storage::Transaction& transaction, const ApprovalRule& rule) {
  struct Matcher {
    const storage::Transaction& transaction;
    bool operator()(const RuleTrigger::Journal& t) const { return transaction.journal_id == t.journal_id; }
    bool operator()(const RuleTrigger::AmountOver& t) const {
      return amount_reached(transaction, t.amount, t.side);
    }
    bool operator()(const RuleTrigger::JournalAndAmount& t) const {
      return transaction.journal_id == t.journal_id && amount_reached(transaction, t.amount, t.side);
    }
    bool operator()(const RuleTrigger::EntityChange&) const { return false; }
  };
  return std::visit(Matcher{transaction}, rule.trigger.value);
}

std::vector<ApprovalRule> matching_booking_rules(const std::vector<ApprovalRule>& rules,
                                                 const storage::Transaction& transaction) {
  std::vector<ApprovalRule> matching;
  for (const auto& rule : rules) {
    if (rule.enabled && trigger_matches(transaction, rule)) matching.push_back(rule);
  }
  return matching;
}

std::vector<const ApprovalRule*> matching_entity_rules(const std::vector<ApprovalRule>& rules,
                                                       std::string_view entity_type,
                                                       std::string_view operation) {
  std::vector<const ApprovalRule*> matching;
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    const auto* change = std::get_if<RuleTrigger::EntityChange>(&rule.trigger.value);
    if (change == nullptr || change->entity_type != entity_type) continue;
    if (change->operation == "any" || change->operation == operation) matching.push_back(&rule);
  }
  return matching;
}

core::Result<std::vector<ApprovalRule>> load_approval_rules(storage::Connection& connection,
                                                            std::string_view company_id) {
  // One row beyond the cap tells a company at the cap from one above it.
  auto statement = TRY(connection.prepare(
      "SELECT id, company_id, name, trigger_json, approver_group_id, mode, enabled, sort_order "
      "FROM approval_rules WHERE company_id = ?1 ORDER BY sort_order ASC, name ASC LIMIT ?2"));
  statement.bind_all(company_id, static_cast<std::int64_t>(kRulesPerCompanyMax + 1));
  std::vector<ApprovalRule> rules;
  while (TRY(statement.step())) {
    if (rules.size() == kRulesPerCompanyMax) {
      return core::fail(core::DomainError::internal(
          fmt::format("company '{}' has more than {} approval rules", company_id, kRulesPerCompanyMax)));
    }
    ApprovalRule rule;
    rule.id = statement.optional_text("id").value_or("");
    rule.company_id = statement.optional_text("company_id").value_or("");
    rule.name = statement.optional_text("name").value_or("");
    rule.approver_group_id = statement.optional_text("approver_group_id").value_or("");
    rule.sort_order = statement.optional_int64("sort_order").value_or(0);
    rule.hard = statement.optional_text("mode").value_or("soft") == "hard";
    rule.enabled = statement.optional_int64("enabled").value_or(0) != 0;
    const std::string trigger_json = statement.optional_text("trigger_json").value_or("{}");
    if (auto trigger = parse_rule_trigger(trigger_json)) {
      rule.trigger = std::move(*trigger);
    } else if (rule.enabled && rule.hard) {
      return core::fail(core::DomainError::internal(fmt::format(
          "hard approval rule '{}' ({}) has an unreadable trigger: {}", rule.id, rule.name, trigger.error())));
    } else {
      if (rule.enabled) {
        core::log::warn("approval rule '{}' ({}) of company '{}' has an unreadable trigger and matches nothing: {}",
                        rule.id, rule.name, rule.company_id, trigger.error());
      }
      rule.trigger = RuleTrigger{RuleTrigger::Journal{}};
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

core::Result<std::vector<ApprovalRule>> load_approval_rules(storage::Pool& pool, std::string_view company_id) {
  return pool.with_connection(
      [&](storage::Connection& connection) { return load_approval_rules(connection, company_id); });
}

std::size_t log_rules_no_one_can_decide(storage::Pool& pool) {
  struct Found {
    std::vector<std::string> rules;     // one line each
    std::vector<std::string> requests;  // one line per company and group
  };
  auto found = pool.with_connection([](storage::Connection& connection) -> core::Result<Found> {
    Found out;
    auto rules = TRY(connection.prepare(
        "SELECT r.company_id, r.id, r.name, r.approver_group_id FROM approval_rules r "
        "JOIN groups g ON g.company_id = r.company_id AND g.id = r.approver_group_id "
        "WHERE g.name = ?1 ORDER BY r.company_id, r.name, r.id"));
    rules.bind_all(kReadOnlyGroup);
    while (TRY(rules.step())) {
      out.rules.push_back(fmt::format(
          "Approval rule '{}' ({}) of company '{}' is decided by group '{}' ({}), whose members may not write: "
          "nobody can decide what it holds. Give the rule another group.",
          rules.text_at(2), rules.text_at(1), rules.text_at(0), kReadOnlyGroup, rules.text_at(3)));
    }
    // A request keeps the group it was made with, so a rule given another group frees none of the
    // requests it made before.
    auto requests = TRY(connection.prepare(
        "SELECT q.company_id, q.required_group_id, COUNT(*) FROM approval_requests q "
        "JOIN groups g ON g.company_id = q.company_id AND g.id = q.required_group_id "
        "WHERE q.status = 'pending' AND g.name = ?1 GROUP BY q.company_id, q.required_group_id "
        "ORDER BY q.company_id"));
    requests.bind_all(kReadOnlyGroup);
    while (TRY(requests.step())) {
      out.requests.push_back(fmt::format(
          "{} approval requests of company '{}' wait for group '{}' ({}), whose members may not write. Each keeps "
          "the group it was made with: a member of '{}' who also belongs to Admin, Boekhouder or Api can decide "
          "them.",
          requests.int64_at(2), requests.text_at(0), kReadOnlyGroup, requests.text_at(1), kReadOnlyGroup));
    }
    return out;
  });
  if (!found) {
    core::log::warn("Approval rules decided by group '{}' not looked for: {}", kReadOnlyGroup,
                    found.error().display());
    return 0;
  }
  for (const auto& line : found->rules) core::log::warn("{}", line);
  for (const auto& line : found->requests) core::log::warn("{}", line);
  return found->rules.size();
}

}  // namespace approvals
