// Legal-form templates and the report texts, checked against the Dutch texts byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"

namespace annual_report_test {
namespace {

using Templates = AnnualReportApi;

// Adjacent literals are joined without a separator, so the space at the end of a line and each \n
// are part of the expected text. Rewrapping these lines must keep them.
const std::string kValuationPrinciples = 
    "Algemeen\nDe jaarrekening is opgesteld in overeenstemming met in Nederland algemeen aanvaarde "
    "grondslagen voor financiele verslaggeving, mede op basis van Titel 9 Boek 2 BW en de "
    "Richtlijnen voor de Jaarverslaggeving voor kleine rechtspersonen.\n\nActiva en passiva worden in "
    "het algemeen gewaardeerd tegen de verkrijgings- of vervaardigingsprijs of de actuele waarde. "
    "Indien geen specifieke waarderingsgrondslag is vermeld, vindt waardering plaats tegen de "
    "verkrijgingsprijs.\n\nMateriele vaste activa\nMateriele vaste activa worden gewaardeerd tegen "
    "verkrijgingsprijs verminderd met lineaire afschrijvingen, berekend op basis van de geschatte "
    "economische levensduur.\n\nVorderingen\nVorderingen worden gewaardeerd tegen nominale waarde "
    "onder aftrek van een voorziening voor oninbaarheid.\n\nLiquide middelen\nLiquide middelen worden "
    "gewaardeerd tegen nominale waarde.";
// This text and the one above write "financiele" and "materiele" without a diaeresis, while the
// continuity statements below do use one. The comparison is by bytes, so the spelling must not be
// made uniform here alone.
const std::string kResultPrinciples = 
    "Algemeen\nHet resultaat wordt bepaald als het verschil tussen de opbrengstwaarde van de "
    "geleverde prestaties en de kosten en andere lasten over het jaar. De resultaten op transacties "
    "worden verantwoord in het jaar waarin zij zijn gerealiseerd; verliezen reeds zodra zij "
    "voorzienbaar zijn.\n\nNetto-omzet\nOnder netto-omzet wordt verstaan de opbrengsten uit leveringen "
    "van goederen en diensten onder aftrek van kortingen en over de omzet geheven belastingen.\n\n"
    "Afschrijvingen\nDe afschrijvingen op materiele vaste activa zijn berekend op basis van de "
    "verkrijgingsprijs. Afschrijvingen vinden plaats volgens de lineaire methode op basis van de "
    "geschatte economische levensduur.";
// Expected for the bv. The ï and ë are multi-byte characters, so this source has to stay in the
// same encoding as the texts the server returns.
const std::string kContinuityBoard = 
    "De directie verklaart dat de continuïteit van de onderneming voor ten minste 12 maanden vanaf "
    "de datum van vaststelling van deze jaarrekening is gewaarborgd op basis van de huidige "
    "financiële positie en de verwachte kasstromen. De jaarrekening is opgesteld op basis van de "
    "continuïteitsveronderstelling.";
// Expected for the vof: the partners speak instead of the board, and the clause about financial
// position and cash flows is absent.
const std::string kContinuityPartners = 
    "De vennoten verklaren dat de continuïteit van de onderneming voor ten minste 12 maanden vanaf "
    "de datum van vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is opgesteld "
    "op basis van de continuïteitsveronderstelling.";

// Follows one company from typed texts, through refused calls, to an applied template and a
// refused second one. The order matters: the refusals must come while no sections exist, otherwise
// the conflict answer could hide them.
TEST_F(Templates, ApplyGivesAnEmptyCompanyItsSectionsAndTextsOnce) {
  // A text typed earlier under a template key is replaced, others stay.
  post(ar("/texts"), R"({"company_id":"acme","key":"business_activity","value":"Eigen tekst"})");
  // Not a template key, so applying must leave it alone; it is the eighth key in the list read
  // back later.
  post(ar("/texts"), R"({"company_id":"acme","key":"employees_note","value":"Geen personeel"})");

  // The form is compared exactly, so upper case is refused and the message quotes the value as
  // sent.
  auto upper = post(ar("/apply-template?company_id=acme&legal_form=BV"), "");
  EXPECT_EQ(upper.status, 400);
  EXPECT_EQ(error_text(upper),
            "Invalid legal_form 'BV' (must be one of: eenmanszaak, vof, maatschap, cv, bv, nv, stichting, vereniging, "
            "cooperatie)");
  // %20 decodes to a space: the value is not trimmed before it is compared.
  EXPECT_EQ(post(ar("/apply-template?company_id=acme&legal_form=%20bv"), "").status, 400);
  // Counted over all companies, to show that neither refused call left a section behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections"), 0);

  auto applied = post(ar("/apply-template?company_id=acme&legal_form=bv"), "");
  ASSERT_EQ(applied.status, 200) << applied.body;
  // The seven texts include business_activity, which replaced a typed one: a replaced text counts
  // as created too.
  EXPECT_EQ(applied.body, R"({"status":"applied","legal_form":"bv","sections_created":23,"texts_created":7})");

  // The 23 sections with their parents, sort orders and flags, in list order.
  std::string sections;
  const Json listed = get(ar("/sections?company_id=acme")).json();
  // Each section becomes one line, so a mismatch shows the whole list at once. The formula is read
  // only for calculated sections, because for the others it is null and there would be no string
  // to dereference.
  for (const auto& s : *listed.as_array()) {
    sections += *s["parent"].as_string() + " " + std::to_string(*s["sort_order"].as_int64()) + " " +
                *s["label"].as_string() + (*s["show_detail"].as_bool() ? " +detail" : "") +
                (*s["calculated"].as_bool() ? " =" + *s["calculated_formula"].as_string() : "") + "\n";
  }
  // Parents come in alphabetical order, which puts pl_revenue last, and sort_order ranks sections
  // within a parent. The groups count 6, 5, 1, 8, 2 and 1, together 23.
  EXPECT_EQ(sections,
            "balance_assets 10 Materiele vaste activa +detail\n"
            "balance_assets 20 Voorraden\n"
            "balance_assets 30 Handelsdebiteuren\n"
            "balance_assets 40 Te vorderen Omzetbelasting\n"
            "balance_assets 50 Overlopende activa\n"
            "balance_assets 60 Liquide middelen +detail\n"
            "balance_liabilities 10 Eigen vermogen +detail\n"
            "balance_liabilities 20 Langlopende schulden\n"
            "balance_liabilities 30 Handelscrediteuren\n"
            "balance_liabilities 40 Belastingen en premies sociale verzekeringen\n"
            "balance_liabilities 50 Overige schulden en overlopende passiva\n"
            "pl_cost_of_sales 10 Kostprijs van de omzet\n"
            "pl_expenses 10 Bruto-marge =pl_revenue - pl_cost_of_sales\n"
            "pl_expenses 20 Afschrijvingen\n"
            "pl_expenses 30 Huisvestingskosten\n"
            "pl_expenses 40 Administratie- en advieskosten\n"
            "pl_expenses 50 Kantoorkosten\n"
            "pl_expenses 60 Vervoerskosten\n"
            "pl_expenses 70 Verkoopkosten\n"
            "pl_expenses 80 Algemene kosten\n"
            "pl_financial 10 Financiele baten\n"
            "pl_financial 20 Financiele lasten\n"
            "pl_revenue 10 Netto-omzet +detail\n");
  // All but Bruto-marge: a section without a formula stores NULL, not an empty string.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE calculated_formula IS NULL"), 22);

  // Texts in key order, byte for byte.
  auto texts = get(ar("/texts?company_id=acme")).json();
  std::string keys;
  for (const auto& member : *texts.as_object()) keys += member.key + " ";
  // Alphabetical here, unlike the defaults endpoint, which lists the same template keys in another
  // order.
  EXPECT_EQ(keys,
            "business_activity continuity_statement employees_note legal_form off_balance_obligations "
            "profit_destination result_principles valuation_principles ");
  EXPECT_EQ(texts["legal_form"], Json("Besloten vennootschap"));
  EXPECT_EQ(texts["business_activity"], Json("De vennootschap houdt zich bezig met..."));
  EXPECT_EQ(texts["employees_note"], Json("Geen personeel"));
  // An empty template text is still stored, so the key is present with an empty value.
  EXPECT_EQ(texts["off_balance_obligations"], Json(""));
  EXPECT_EQ(texts["profit_destination"],
            Json("De algemene vergadering van aandeelhouders beslist over de bestemming van het resultaat."));
  EXPECT_EQ(texts["continuity_statement"], Json(kContinuityBoard));
  EXPECT_EQ(texts["valuation_principles"], Json(kValuationPrinciples));
  EXPECT_EQ(texts["result_principles"], Json(kResultPrinciples));

  // Once sections exist, any further apply is refused and changes nothing.
  auto again = post(ar("/apply-template?company_id=acme&legal_form=vof"), "");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error_params"]["entity"], Json("AnnualReportTemplate"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections"), 23);
  EXPECT_EQ(get(ar("/texts?company_id=acme")).json()["legal_form"], Json("Besloten vennootschap"));
}

// Looking for existing sections and creating new ones has to act as one step. If two requests
// could both see an empty company, more than one would succeed or the sections would be doubled.
TEST_F(Templates, ConcurrentAppliesCreateOneTemplate) {
  std::vector<std::thread> threads;
  // Atomic because the request threads increment these counters at the same time.
  std::atomic<int> applied = 0;
  std::atomic<int> refused = 0;
  for (int i = 0; i < 4; ++i) {
    // Capturing by reference is allowed because the threads are joined before these locals go out
    // of scope. The request helper is used by four threads at once, so it must not keep unguarded
    // state. Every status other than 200 counts as refused.
    threads.emplace_back([&] {
      auto reply = post(ar("/apply-template?company_id=acme&legal_form=vof"), "");
      (reply.status == 200 ? applied : refused) += 1;
    });
  }
  // Joining first makes the counts final before they are read; destroying a thread that is still
  // joinable would terminate the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(refused, 3);
  // 23 sections for one template; a second one slipping through would raise the number.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = 'acme'"), 23);
}

// Returns the texts a form would get without applying it. The count of stored texts further down
// proves that reading them writes nothing.
TEST_F(Templates, DefaultTextsStoreNothing) {
  auto vof = get(ar("/text-defaults?company_id=acme&legal_form=vof"));
  ASSERT_EQ(vof.status, 200) << vof.body;
  std::string keys;
  const Json defaults = vof.json();
  for (const auto& member : *defaults.as_object()) keys += member.key + " ";
  // These are the seven keys the template writes, not sorted by name.
  EXPECT_EQ(keys,
            "legal_form business_activity valuation_principles result_principles off_balance_obligations "
            "profit_destination continuity_statement ");
  EXPECT_EQ(vof.json()["legal_form"], Json("Vennootschap onder firma"));
  EXPECT_EQ(vof.json()["continuity_statement"], Json(kContinuityPartners));
  EXPECT_EQ(vof.json()["profit_destination"],
            Json("Het resultaat wordt verdeeld conform de in de vennootschapsakte vastgelegde winstverdeling tussen "
                 "de vennoten."));
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_texts"), 0);

  // The display name of every form (the report reads it back from the `legal_form` text).
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"eenmanszaak", "Eenmanszaak"},       {"maatschap", "Maatschap"}, {"cv", "Commanditaire vennootschap"},
      {"nv", "Naamloze vennootschap"},      {"stichting", "Stichting"}, {"vereniging", "Vereniging"},
      {"cooperatie", "Cooperatie"}};
  // Seven forms here, plus vof above and bv in the apply test, cover the nine that the error
  // message lists.
  for (const auto& [key, name] : forms) {
    EXPECT_EQ(get(ar("/text-defaults?company_id=acme&legal_form=" + key)).json()["legal_form"], Json(name)) << key;
  }
  auto unknown = get(ar("/text-defaults?company_id=acme&legal_form=VOF"));
  EXPECT_EQ(unknown.status, 400);
  // Unlike the apply endpoint, this message does not list the allowed forms, so the two texts
  // cannot be shared as they stand.
  EXPECT_EQ(error_text(unknown), "Invalid legal_form 'VOF'");
  // Leaving the parameter out is an error; no form is assumed.
  EXPECT_EQ(get(ar("/text-defaults?company_id=acme")).status, 400);
}

// A key of nothing but spaces is refused, but any other key is stored untouched, spaces included.
TEST_F(Templates, TextsAreSavedAsSent) {
  EXPECT_EQ(post(ar("/texts"), R"({"company_id":"acme","key":"   ","value":"x"})").status, 400);
  // The leading space survives, so this becomes a separate entry beside "legal_form"; an empty
  // value is accepted.
  EXPECT_EQ(post(ar("/texts"), R"({"company_id":"acme","key":" legal_form","value":""})").body,
            R"({"status":"saved","key":" legal_form"})");
  post(ar("/texts"), R"({"company_id":"acme","key":"legal_form","value":"Eenmanszaak"})");
  // The same key again overwrites the value instead of adding a second entry.
  post(ar("/texts"), R"({"company_id":"acme","key":"legal_form","value":"Maatschap"})");
  // The padded key comes first because a space sorts before any letter.
  EXPECT_EQ(get(ar("/texts?company_id=acme")).body, R"({" legal_form":"","legal_form":"Maatschap"})");
  // Texts belong to one company: beta sees nothing of what was saved for acme.
  EXPECT_EQ(get(ar("/texts?company_id=beta"), session_of(bert_)).body, "{}");
  EXPECT_EQ(post(ar("/texts"), R"({"company_id":"beta","key":"k","value":"v"})").status, 403);
  EXPECT_EQ(post(ar("/texts"), R"({"company_id":"acme","key":"k","value":"v"})", session_of(klant_)).status, 400);
}

}  // namespace
}  // namespace annual_report_test
