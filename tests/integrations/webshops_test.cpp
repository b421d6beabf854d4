// Shopify (X-Shopify-Access-Token, "link" paging by page_info) and WooCommerce (Basic auth, page
// numbers) against loopback fakes in their documented shapes, over the real server and database.
#include <fmt/format.h>

#include "integrations/fixture.hpp"
#include "integrations/providers/webshops.hpp"

namespace integrations_test {
namespace {

class Webshops : public IntegrationsApi {
 protected:
  Webshops() {
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
         "('acme', '1120', 'Webshop', 'Balance'), ('acme', '1500', 'BTW af te dragen', 'Balance')");
  }
  std::string webshop(const std::string& provider, Json credentials, Json config = Json::object(), bool mock = true) {
    if (mock) config.set("mock_base_url", fake.url());
    config.set("bank_webshop_account_id", "1120");
    config.set("default_revenue_account_id", "8000");
    config.set("vat_account_id", "1500");
    auto reply = post("/api/v1/integrations?company_id=acme",
                      Json::object({{"provider", provider},
                                    {"name", provider + std::to_string(++created_)},
                                    {"credentials", std::move(credentials)},
                                    {"config", std::move(config)},
                                    {"sync_journal_id", "BANK"}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["id"].as_string() ? *reply.json()["id"].as_string() : std::string();
  }
  HttpResponse sync(const std::string& id) { return post("/api/v1/integrations/sync?company_id=acme&id=" + id); }
  Json draft_of(const std::string& external_id, const std::string& type) {
    const std::string text = query_text(fmt::format(
        "SELECT suggested_lines_json FROM integration_events WHERE external_id = '{}' AND event_type = '{}'",
        external_id, type));
    if (text.empty()) return Json();
    return *Json::parse(text, 1 << 20);
  }
  std::string query_text(const std::string& sql) {
    std::string out;
    (void)server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      out = TRY(c.query_text(sql)).value_or("");
      return {};
    });
    return out;
  }
  static Json shopify_order(std::int64_t id, const std::string& status, const std::string& total,
                            const std::string& tax, const std::string& currency = "EUR") {
    return Json::object({{"id", id},
                         {"name", "#" + std::to_string(1000 + id)},
                         {"created_at", "2024-05-01T10:00:00+02:00"},
                         {"updated_at", "2024-05-0" + std::to_string(id) + "T12:00:00+02:00"},
                         {"currency", currency},
                         {"financial_status", status},
                         {"total_price", total},
                         {"total_tax", tax},
                         {"customer", Json::object({{"first_name", "Anna"}, {"last_name", "de Vries"}})}});
  }
  int created_ = 0;
};

TEST(WebshopRules, LinkHeadersHostNamesAndBasicAuth) {
  using integrations::providers::next_page_info;
  EXPECT_EQ(next_page_info("<https://s.myshopify.com/admin/api/2024-07/orders.json?limit=100&page_info=abc>; rel=\"next\""),
            "abc");
  EXPECT_EQ(next_page_info("<https://s/o.json?page_info=p1>; rel=\"previous\", <https://s/o.json?limit=5&page_info=p3>; "
                           "rel=\"next\""),
            "p3");
  EXPECT_EQ(next_page_info(">https://s/o.json?page_info=p4<; rel=\"next\""), std::nullopt);
  EXPECT_EQ(next_page_info("<https://s/o.json>; rel=\"next\""), std::nullopt);
  EXPECT_EQ(next_page_info("<https://s/o.json?page_info=p1>; rel=\"previous\""), std::nullopt);
  EXPECT_EQ(next_page_info("<https://s/o.json?page_info=p\x01>; rel=\"next\""), std::nullopt);
  EXPECT_EQ(next_page_info(""), std::nullopt);

  using integrations::providers::is_host_name;
  for (const char* good : {"mijnshop.myshopify.com", "a-b.example", "localhost"}) EXPECT_TRUE(is_host_name(good)) << good;
  for (const char* bad : {"shop.example/admin", "user@shop.example", "shop.example:8080", "-shop.example", "shop..example",
                          "127.0.0.1#", "", "shop.example?x=1"}) {
    EXPECT_FALSE(is_host_name(bad)) << bad;
  }
  EXPECT_EQ(integrations::providers::woo_basic_auth("ck_abc", "cs_def"), "Basic Y2tfYWJjOmNzX2RlZg==");
}

TEST_F(Webshops, ShopifyPagesByLinkUntilAMalformedLinkAndDraftsPaidOrders) {
  const std::string id = webshop("shopify", Json::object({{"access_token", "shpat_abc"}}));
  const std::string first = "/orders.json?limit=100&status=any";
  fake.script(first, {200, {"Link: <https://s.myshopify.com/admin/api/2024-07/orders.json?limit=100&page_info=p2>; rel=\"next\""},
                      Json::object({{"orders", Json::array({shopify_order(1, "paid", "121.00", "21.00")})}}).dump(), {}});
  fake.script("/orders.json?limit=100&page_info=p2",
              {200,
               {"Link: <https://s/orders.json?limit=100&page_info=p1>; rel=\"previous\", "
                "<https://s/orders.json?limit=100&page_info=p3>; rel=\"next\""},
               Json::object({{"orders", Json::array({shopify_order(2, "pending", "50.00", "0.00"),
                                                     Json::object({{"id", "not-a-number"}})})}}).dump(),
               {}});
  fake.script("/orders.json?limit=100&page_info=p3",
              {200, {"Link: >https://s/orders.json?page_info=p4<; rel=\"next\""},
               Json::object({{"orders", Json::array({shopify_order(3, "paid", "10.00", "0.00", "USD")})}}).dump(), {}});
  auto synced = sync(id);
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.body, R"({"events_processed":3,"events_skipped":0,"new_cursor":"2024-05-03T10:00:00+00:00","note":null})");
  auto received = fake.received();
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(received[0].target, first);
  EXPECT_EQ(received[1].target, "/orders.json?limit=100&page_info=p2");
  EXPECT_EQ(received[2].target, "/orders.json?limit=100&page_info=p3");
  for (const auto& r : received) {
    EXPECT_NE(r.head.find("X-Shopify-Access-Token: shpat_abc"), std::string::npos);
    EXPECT_EQ(r.head.find("Authorization"), std::string::npos);
  }
  const Json paid = draft_of("1", "order.paid");
  EXPECT_EQ(paid["date"], Json("2024-05-01"));
  EXPECT_EQ(paid["description"], Json("Webshop order #1001 \u2014 Anna de Vries"));
  EXPECT_TRUE(draft_of("2", "order.pending").is_null());
  EXPECT_EQ(draft_of("3", "order.paid")["issues"], Json::array({Json("integrations.draft.issue.currency_not_eur")}));

  // The next run asks for orders updated since the newest update time it saw.
  fake.script("/orders.json", {200, {}, R"({"orders":[]})", {}});
  ASSERT_EQ(sync(id).status, 200);
  EXPECT_EQ(fake.received().back().target, first + "&updated_at_min=2024-05-03T10%3A00%3A00%2B00%3A00");

  // A shop domain that is more than a host name is refused before any request.
  const std::string bad = webshop("shopify", Json::object({{"access_token", "shpat_abc"}}),
                                  Json::object({{"shop_domain", "evil.example/steal?x="}}), false);
  EXPECT_EQ(error_key(sync(bad)), "error.integrations.config");
  EXPECT_EQ(fake.received().size(), 4U);
}

TEST_F(Webshops, WooCommerceReadsPagesOfAHundredWithBasicAuthAndDraftsAPaidOrderOnce) {
  const std::string id = webshop("woocommerce", Json::object({{"consumer_key", "ck_abc"}, {"consumer_secret", "cs_def"}}));
  Json first = Json::array();
  for (int i = 1; i <= 100; ++i) {
    first.push(Json::object({{"id", i}, {"number", std::to_string(i)}, {"status", "pending"}, {"currency", "EUR"},
                             {"date_created_gmt", "2024-05-01T10:00:00"}, {"date_modified_gmt", "2024-05-01T10:00:00"},
                             {"total", "1.00"}, {"total_tax", "0.00"}}));
  }
  const Json order = Json::object({{"id", 101}, {"number", "101"}, {"status", "processing"}, {"currency", "EUR"},
                                   {"date_created_gmt", "2024-05-02T09:00:00"}, {"date_modified_gmt", "2024-05-02T09:30:00"},
                                   {"total", "121.00"}, {"total_tax", "21.00"},
                                   {"billing", Json::object({{"first_name", "Piet"}, {"last_name", "Jansen"}})}});
  fake.script("/orders?per_page=100&page=1&orderby=date&order=asc", {200, {}, first.dump(), {}});
  fake.script("/orders?per_page=100&page=2&orderby=date&order=asc", {200, {}, Json::array({order}).dump(), {}});
  auto synced = sync(id);
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.json()["events_processed"], Json(101));
  EXPECT_EQ(synced.json()["new_cursor"], Json("2024-05-02T09:30:00+00:00"));
  const auto received = fake.received();
  ASSERT_EQ(received.size(), 2U);
  for (const auto& r : received) EXPECT_NE(r.head.find("Authorization: Basic Y2tfYWJjOmNzX2RlZg=="), std::string::npos);
  const Json draft = draft_of("101", "order.processing");
  ASSERT_EQ(draft["lines"].size(), 3U) << draft.dump();
  EXPECT_EQ(draft["lines"][0]["account_id"], Json("1120"));
  EXPECT_EQ(draft["lines"][0]["debit"], Json("121.00"));
  EXPECT_EQ(draft["lines"][1]["credit"], Json("100.00"));
  EXPECT_EQ(draft["lines"][2]["account_id"], Json("1500"));
  EXPECT_EQ(draft["lines"][2]["credit"], Json("21.00"));

  // Completed later: a new event, but the order keeps its one draft.
  Json completed = order;
  completed.set("status", "completed");
  completed.set("date_modified_gmt", "2024-05-03T08:00:00");
  fake.script("/orders?per_page=100&page=1&orderby=date&order=asc&modified_after=2024-05-02T09%3A30%3A00%2B00%3A00",
              {200, {}, Json::array({completed}).dump(), {}});
  auto again = sync(id);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["events_processed"], Json(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events WHERE external_id = '101' AND event_type = 'order.completed' "
                  "AND suggested_lines_json IS NULL AND match_status IS NULL"),
            1);
  const std::string draft_id =
      query_text("SELECT id FROM integration_events WHERE external_id = '101' AND event_type = 'order.processing'");
  auto confirmed = post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + draft_id);
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;

  // Basic credentials never travel over plain http.
  const std::string plain = webshop("woocommerce", Json::object({{"consumer_key", "ck_abc"}, {"consumer_secret", "cs_def"}}),
                                    Json::object({{"shop_url", "http://winkel.example"}}), false);
  EXPECT_EQ(error_key(sync(plain)), "error.integrations.config");
  const std::string no_secret = webshop("woocommerce", Json::object({{"consumer_key", "ck_abc"}, {"consumer_secret", ""}}));
  EXPECT_EQ(error_key(sync(no_secret)), "error.integrations.invalid_credentials");
  EXPECT_EQ(fake.received().size(), 3U);
}

// A new state of an order is a new event: once the processing order's draft is rejected, the
// completed order gets a draft of its own, and its confirmation books the order. At no step does
// the order have two live drafts.
TEST_F(Webshops, AnOrderWhoseDraftWasRejectedReachesTheBooksWhenCompleted) {
  const std::string id = webshop("woocommerce", Json::object({{"consumer_key", "ck_abc"}, {"consumer_secret", "cs_def"}}));
  const Json processing = Json::object({{"id", 900}, {"number", "900"}, {"status", "processing"}, {"currency", "EUR"},
                                        {"date_created_gmt", "2024-05-02T09:00:00"},
                                        {"date_modified_gmt", "2024-05-02T09:30:00"},
                                        {"total", "121.00"}, {"total_tax", "21.00"}});
  const auto live_drafts = [&] {
    return count("SELECT COUNT(*) FROM integration_events WHERE external_id = '900' AND suggested_lines_json IS NOT "
                 "NULL AND match_status <> 'rejected'");
  };
  fake.script("/orders?per_page=100&page=1&orderby=date&order=asc", {200, {}, Json::array({processing}).dump(), {}});
  ASSERT_EQ(sync(id).status, 200);
  const std::string first =
      query_text("SELECT id FROM integration_events WHERE external_id = '900' AND event_type = 'order.processing'");
  ASSERT_FALSE(draft_of("900", "order.processing").is_null());
  EXPECT_EQ(live_drafts(), 1);
  ASSERT_EQ(post("/api/v1/integrations/drafts/reject?company_id=acme&id=" + first).status, 200);
  EXPECT_EQ(live_drafts(), 0);

  Json completed = processing;
  completed.set("status", "completed");
  completed.set("date_modified_gmt", "2024-05-03T08:00:00");
  fake.script("/orders?per_page=100&page=1&orderby=date&order=asc&modified_after=2024-05-02T09%3A30%3A00%2B00%3A00",
              {200, {}, Json::array({completed}).dump(), {}});
  auto again = sync(id);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["events_processed"], Json(1));
  const Json draft = draft_of("900", "order.completed");
  ASSERT_EQ(draft["lines"].size(), 3U) << draft.dump();
  EXPECT_EQ(draft["lines"][0]["debit"], Json("121.00"));
  EXPECT_EQ(live_drafts(), 1);

  const std::string second =
      query_text("SELECT id FROM integration_events WHERE external_id = '900' AND event_type = 'order.completed'");
  auto confirmed = post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + second);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines l JOIN integration_events e ON e.company_id = l.company_id "
                  "AND CAST(e.transaction_id AS INTEGER) = l.transaction_id WHERE e.id = '" + second + "'"),
            3);
  EXPECT_EQ(live_drafts(), 1);
}

}  // namespace
}  // namespace integrations_test
