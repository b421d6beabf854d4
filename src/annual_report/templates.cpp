/*
 * Builds the starting content of an annual report from constant tables: one list of sections
 * shared by all legal forms, and texts of which some are shared and some are picked by form.
 * default_annual_report_template looks up the form's row, then copies the sections and turns the
 * texts into owned strings. An unmatched key falls back to the first row without an error, which
 * is why is_known_legal_form has to be asked beforehand. The key list behind that check and the
 * table of texts are separate, so a new form must be added to both.
 */
#include "annual_report/templates.hpp"

#include <algorithm>

namespace annual_report {

namespace {

// Each row gives parent, label, show_detail, calculated and calculated_formula. The order matters:
// post_apply_template numbers the sections within their parent in the order found here, so
// "Voorraden", second under balance_assets, gets sort order 20. "Bruto-marge" is the one
// calculated row, and its formula refers to parent names, so renaming a parent means changing the
// formula too. Keep the array size equal to the number of rows: a larger size would still compile
// and add sections with an empty label.
constexpr std::array<TemplateSection, 23> kTemplateSections = {{
    {"balance_assets", "Materiele vaste activa", true, false, std::nullopt},
    {"balance_assets", "Voorraden", false, false, std::nullopt},
    {"balance_assets", "Handelsdebiteuren", false, false, std::nullopt},
    {"balance_assets", "Te vorderen Omzetbelasting", false, false, std::nullopt},
    {"balance_assets", "Overlopende activa", false, false, std::nullopt},
    {"balance_assets", "Liquide middelen", true, false, std::nullopt},
    {"balance_liabilities", "Eigen vermogen", true, false, std::nullopt},
    {"balance_liabilities", "Langlopende schulden", false, false, std::nullopt},
    {"balance_liabilities", "Handelscrediteuren", false, false, std::nullopt},
    {"balance_liabilities", "Belastingen en premies sociale verzekeringen", false, false, std::nullopt},
    {"balance_liabilities", "Overige schulden en overlopende passiva", false, false, std::nullopt},
    {"pl_revenue", "Netto-omzet", true, false, std::nullopt},
    {"pl_cost_of_sales", "Kostprijs van de omzet", false, false, std::nullopt},
    {"pl_expenses", "Bruto-marge", false, true, "pl_revenue - pl_cost_of_sales"},
    {"pl_expenses", "Afschrijvingen", false, false, std::nullopt},
    {"pl_expenses", "Huisvestingskosten", false, false, std::nullopt},
    {"pl_expenses", "Administratie- en advieskosten", false, false, std::nullopt},
    {"pl_expenses", "Kantoorkosten", false, false, std::nullopt},
    {"pl_expenses", "Vervoerskosten", false, false, std::nullopt},
    {"pl_expenses", "Verkoopkosten", false, false, std::nullopt},
    {"pl_expenses", "Algemene kosten", false, false, std::nullopt},
    {"pl_financial", "Financiele baten", false, false, std::nullopt},
    {"pl_financial", "Financiele lasten", false, false, std::nullopt},
}};

// One string made of adjacent literals, which the compiler joins without adding anything. The
// space at the end of a piece therefore separates two words, and losing it would glue them
// together. A single "\n" ends a heading or a paragraph, and a "\n" on its own makes the blank
// line between blocks.
constexpr std::string_view kValuationPrinciples =
    "Algemeen\n"
    "De jaarrekening is opgesteld in overeenstemming met in Nederland algemeen aanvaarde grondslagen voor "
    "financiele verslaggeving, mede op basis van Titel 9 Boek 2 BW en de Richtlijnen voor de Jaarverslaggeving "
    "voor kleine rechtspersonen.\n"
    "\n"
    "Activa en passiva worden in het algemeen gewaardeerd tegen de verkrijgings- of vervaardigingsprijs of de "
    "actuele waarde. Indien geen specifieke waarderingsgrondslag is vermeld, vindt waardering plaats tegen de "
    "verkrijgingsprijs.\n"
    "\n"
    "Materiele vaste activa\n"
    "Materiele vaste activa worden gewaardeerd tegen verkrijgingsprijs verminderd met lineaire afschrijvingen, "
    "berekend op basis van de geschatte economische levensduur.\n"
    "\n"
    "Vorderingen\n"
    "Vorderingen worden gewaardeerd tegen nominale waarde onder aftrek van een voorziening voor oninbaarheid.\n"
    "\n"
    "Liquide middelen\n"
    "Liquide middelen worden gewaardeerd tegen nominale waarde.";

// Laid out like kValuationPrinciples, as headings with a paragraph below. Both texts describe
// straight-line depreciation over the estimated economic life, so a change to that policy has to
// be made in both.
constexpr std::string_view kResultPrinciples =
    "Algemeen\n"
    "Het resultaat wordt bepaald als het verschil tussen de opbrengstwaarde van de geleverde prestaties en de "
    "kosten en andere lasten over het jaar. De resultaten op transacties worden verantwoord in het jaar waarin zij "
    "zijn gerealiseerd; verliezen reeds zodra zij voorzienbaar zijn.\n"
    "\n"
    "Netto-omzet\n"
    "Onder netto-omzet wordt verstaan de opbrengsten uit leveringen van goederen en diensten onder aftrek van "
    "kortingen en over de omzet geheven belastingen.\n"
    "\n"
    "Afschrijvingen\n"
    "De afschrijvingen op materiele vaste activa zijn berekend op basis van de verkrijgingsprijs. Afschrijvingen "
    "vinden plaats volgens de lineaire methode op basis van de geschatte economische levensduur.";

// The going-concern statements, by who makes them.
constexpr std::string_view kContinuityBoard =
    "De directie verklaart dat de continuïteit van de onderneming voor ten minste 12 maanden vanaf de datum van "
    "vaststelling van deze jaarrekening is gewaarborgd op basis van de huidige financiële positie en de verwachte "
    "kasstromen. De jaarrekening is opgesteld op basis van de continuïteitsveronderstelling.";
// Shared by "vof", "maatschap" and "cv", so a new wording here changes the default of all three.
constexpr std::string_view kContinuityPartners =
    "De vennoten verklaren dat de continuïteit van de onderneming voor ten minste 12 maanden vanaf de datum van "
    "vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is opgesteld op basis van de "
    "continuïteitsveronderstelling.";
// Used by "stichting" alone, since the sentence names that form.
constexpr std::string_view kContinuityFoundation =
    "Het bestuur verklaart dat de continuïteit van de stichting voor ten minste 12 maanden vanaf de datum van "
    "vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is opgesteld op basis van de "
    "continuïteitsveronderstelling.";
// The same wording as kContinuityFoundation except for the name of the form; keep the two in step.
constexpr std::string_view kContinuityAssociation =
    "Het bestuur verklaart dat de continuïteit van de vereniging voor ten minste 12 maanden vanaf de datum van "
    "vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is opgesteld op basis van de "
    "continuïteitsveronderstelling.";
// Belongs to "eenmanszaak", and so it is also the statement an unknown key ends up with.
constexpr std::string_view kContinuityOwner =
    "De ondernemer verklaart dat de continuïteit van de onderneming voor ten minste 12 maanden vanaf de datum van "
    "vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is opgesteld op basis van de "
    "continuïteitsveronderstelling.";

// The texts that differ by legal form. The views point at string literals, which live as long as
// the program, so a row owns nothing and can be constexpr.
struct LegalFormTexts {
  std::string_view key;
  std::string_view display_name;
  std::string_view business_activity;
  std::string_view profit_destination;
  std::string_view continuity_statement;
};

// "eenmanszaak" must stay first, because default_annual_report_template takes row 0 as its
// fallback. The keys have to match kLegalForms exactly: a key present there but not here would
// pass is_known_legal_form and then silently get the texts of row 0. "bv", "nv" and "cooperatie"
// share the board's continuity statement.
constexpr std::array<LegalFormTexts, 9> kLegalFormTexts = {{
    {"eenmanszaak", "Eenmanszaak", "De onderneming houdt zich bezig met...",
     "Het resultaat komt volledig ten gunste van de ondernemer.", kContinuityOwner},
    {"vof", "Vennootschap onder firma", "De onderneming houdt zich bezig met...",
     "Het resultaat wordt verdeeld conform de in de vennootschapsakte vastgelegde winstverdeling tussen de "
     "vennoten.",
     kContinuityPartners},
    {"maatschap", "Maatschap", "De maatschap houdt zich bezig met...",
     "Het resultaat wordt verdeeld conform de in de maatschapsovereenkomst vastgelegde verdeling tussen de maten.",
     kContinuityPartners},
    {"cv", "Commanditaire vennootschap", "De onderneming houdt zich bezig met...",
     "Het resultaat wordt verdeeld conform de vennootschapsakte tussen beherende en commanditaire vennoten.",
     kContinuityPartners},
    {"bv", "Besloten vennootschap", "De vennootschap houdt zich bezig met...",
     "De algemene vergadering van aandeelhouders beslist over de bestemming van het resultaat.", kContinuityBoard},
    {"nv", "Naamloze vennootschap", "De vennootschap houdt zich bezig met...",
     "De algemene vergadering van aandeelhouders beslist over de bestemming van het resultaat.", kContinuityBoard},
    {"stichting", "Stichting", "De stichting heeft ten doel...",
     "Het resultaat wordt toegevoegd aan het eigen vermogen van de stichting.", kContinuityFoundation},
    {"vereniging", "Vereniging", "De vereniging heeft ten doel...",
     "Het resultaat wordt toegevoegd aan het eigen vermogen van de vereniging.", kContinuityAssociation},
    {"cooperatie", "Cooperatie", "De cooperatie houdt zich bezig met...",
     "Het resultaat wordt verdeeld conform de statuten tussen de leden.", kContinuityBoard},
}};

}  // namespace

// A plain search through the nine keys by exact comparison, so "bv" is found while "BV", " bv" and
// the empty string are not.
bool is_known_legal_form(std::string_view key) {
  return std::find(kLegalForms.begin(), kLegalForms.end(), key) != kLegalForms.end();
}

AnnualReportTemplate default_annual_report_template(std::string_view legal_form) {
  // Starting at row 0 instead of a null pointer means form can be used below whether or not the
  // loop finds a match.
  const LegalFormTexts* form = &kLegalFormTexts[0];
  for (const auto& candidate : kLegalFormTexts) {
    // The loop runs on after a match; as the keys in the table are all different, no later row can
    // replace the one found.
    if (candidate.key == legal_form) form = &candidate;
  }
  AnnualReportTemplate result;
  // Copies the rows, but their parent, label and formula are views of literals, so the result
  // stays valid after this function returns.
  result.sections.assign(kTemplateSections.begin(), kTemplateSections.end());
  // Four values come from the form's row, and the two principles texts are the same for everyone.
  // off_balance_obligations is empty but still listed, so get_text_defaults returns the key and
  // post_apply_template stores a row for it.
  result.texts = {
      {"legal_form", std::string(form->display_name)},
      {"business_activity", std::string(form->business_activity)},
      {"valuation_principles", std::string(kValuationPrinciples)},
      {"result_principles", std::string(kResultPrinciples)},
      {"off_balance_obligations", ""},
      {"profit_destination", std::string(form->profit_destination)},
      {"continuity_statement", std::string(form->continuity_statement)},
  };
  return result;
}

}  // namespace annual_report
