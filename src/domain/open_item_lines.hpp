// Which booking lines count towards an open invoice, for every road that lists or matches open
// items: a statement that reads lines `tl` of bookings `t`, with their journal `j` joined as a
// LEFT JOIN, adds this condition.
//
// A line of the year's opening (period 0, or a journal of type Opening) usually repeats what the
// lines of an earlier year hold already, and counting it would count the invoice twice. But a
// firm whose books were moved in from another package has only that opening for last year's
// unpaid invoices, carried per customer and invoice. So an opening line with a relation counts
// unless the company's books hold a line of an earlier fiscal year with the same relation and
// invoice reference: the invoice is then counted once, by its own line. The reference is the
// line's own, which every road here requires to be present.
#pragma once

#define QV_OPEN_ITEM_LINE                                                                              \
  "((t.period_number <> 0 AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')) OR "           \
  "(tl.relation_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM transaction_lines e CROSS JOIN "         \
  "transactions et ON et.company_id = e.company_id AND et.id = e.transaction_id WHERE "               \
  "e.company_id = tl.company_id AND e.relation_id = tl.relation_id AND e.invoice_ref = tl.invoice_ref " \
  "AND et.fiscal_year < t.fiscal_year)))"
