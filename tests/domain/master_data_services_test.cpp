#include <gtest/gtest.h>

#include "domain/master_data_services.hpp"
#include "fixture.hpp"

namespace {

using namespace domain_test;
using core::ErrorKind;

class MasterDataServices : public DomainDatabase {
 protected:
  void SetUp() override { db.add_company("acme"); }

  static storage::Relation relation(std::string id, std::string name) {
    storage::Relation r;
    r.company_id = "acme";
    r.id = std::move(id);
    r.name = std::move(name);
    return r;
  }

  domain::LedgerService ledger{db.storage()};
  domain::RelationService relations{db.storage()};
};

TEST_F(MasterDataServices, BlankNamesAndIdsAreRefusedNameFirst) {
  struct Case {
    const char* id;
    const char* name;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {" ", "\t", "Relation name cannot be empty"},
      {"", "Jansen BV", "Relation ID cannot be empty"},
      {"\u2003", "Jansen BV", "Relation ID cannot be empty"},
  };
  for (const auto& c : cases) {
    auto created = relations.create_relation(relation(c.id, c.name));
    ASSERT_FALSE(created.has_value()) << c.expected;
    EXPECT_EQ(created.error().text(), c.expected);
    auto updated = relations.update_relation(relation(c.id, c.name));
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().text(), c.expected);
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM relations"), 0);
}

TEST_F(MasterDataServices, ARelationIsCreatedOnceAndDeletedWhenItExists) {
  ASSERT_TRUE(relations.create_relation(relation("R1", "Jansen BV")).has_value());
  auto again = relations.create_relation(relation("R1", "Other name"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().display(), "Already exists: Relation with id 'R1'");
  auto found = relations.get_relation("acme", "R1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "Jansen BV");

  auto unknown = relations.delete_relation("acme", "R9");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "Not found: Relation with id 'R9'");
  ASSERT_TRUE(relations.delete_relation("acme", "R1").has_value());
  EXPECT_FALSE(*relations.get_relation("acme", "R1"));
}

TEST_F(MasterDataServices, LedgerAccountsNeedAnIdAndADescriptionOnCreateOnly) {
  storage::LedgerAccount account{"acme", " ", " ", storage::AccountType::ProfitLoss, std::nullopt, std::nullopt};
  auto blank_id = ledger.create_account(account);
  ASSERT_FALSE(blank_id.has_value());
  EXPECT_EQ(blank_id.error().text(), "Account ID cannot be empty");
  account.id = "8000";
  account.description = "   ";
  auto blank_description = ledger.create_account(account);
  ASSERT_FALSE(blank_description.has_value());
  EXPECT_EQ(blank_description.error().text(), "Account description cannot be empty");

  account.description = "Omzet";
  ASSERT_TRUE(ledger.create_account(account).has_value());
  // An update has no rules of its own: a blank description reaches the database.
  account.description = "  ";
  ASSERT_TRUE(ledger.update_account(account).has_value());
  auto stored = ledger.get_account("acme", "8000");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->description, "  ");
}

}  // namespace
