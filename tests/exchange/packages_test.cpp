// The accountant package and the full export over the real server, read back with Python's
// zipfile; the package's mail through a real SMTP server (aiosmtpd) on loopback.
#include "exchange/fixture.hpp"
#include "mail/smtp_sink.hpp"

namespace exchange_test {
namespace {

namespace fs = std::filesystem;

// One archive member as read_zip hands it to the tests, with the contents already decompressed.
// Both flags are worked out in Python: epoch_1980 is true only for a timestamp of exactly
// 1980-01-01 00:00:00, the earliest a zip can hold, and deflated only for compression type 8.
// read_zip fills the fields by position, so their order matters.
struct Entry {
  std::string name;
  std::string bytes;
  bool epoch_1980 = false;
  bool deflated = false;
};

// Reads an archive through a separate Python process, which is why the bytes go to a scratch file
// first. Entries come back in the order of infolist(), and tests that compare whole name lists
// rely on that order. A failed run is recorded as a non-fatal failure and gives an empty vector,
// so a later find returns nullptr.
std::vector<Entry> read_zip(const std::string& archive) {
  const fs::path file = scratch(".zip");
  write_file(file, archive);
  int status = 0;
  // Each member is printed as a row of name, 1980 flag, deflate flag and contents. The contents
  // travel as hex because a JSON string cannot carry arbitrary bytes. The script stands in double
  // quotes for the shell and so uses none itself; the path is passed as sys.argv[1].
  const std::string listing = run(
      "python3 -c \"import zipfile,sys,json; z=zipfile.ZipFile(sys.argv[1]); "
      "print(json.dumps([[i.filename, list(i.date_time) == [1980,1,1,0,0,0], i.compress_type == 8, z.read(i).hex()] "
      "for i in z.infolist()]))\" '" + file.string() + "'",
      &status);
  fs::remove(file);
  EXPECT_EQ(status, 0) << listing;
  std::vector<Entry> entries;
  auto parsed = Json::parse(listing, 1 << 30);
  if (!parsed || !parsed->is_array()) return entries;
  for (const Json& item : *parsed->as_array()) {
    Entry entry{*item[0].as_string(), {}, *item[1].as_bool(), *item[2].as_bool()};
    const std::string& hex = *item[3].as_string();
    // Two hex digits make one byte: "2550" gives 0x25 and 0x50, "%P". Writing the bound as i + 1 <
    // size keeps an empty member right, since size() - 1 would wrap around at zero.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      entry.bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

// The pointer leads into the caller's vector and lives no longer than it. Calls on a temporary,
// such as find(read_zip(...), name)->bytes, work because the bytes are copied before the full
// expression ends. nullptr means no such entry, which is what the absence checks look for.
const Entry* find(const std::vector<Entry>& entries, const std::string& name) {
  for (const auto& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

class Packages : public ExchangeApi {
 protected:
  void SetUp() override {
    // The name holds a double quote and a semicolon, the characters that would upset a
    // semicolon-separated file. The trial balance is expected to show them as two single quotes
    // and a comma.
    add_account("1000", "Kas \"klein\";extra", "Balance");
    // Nothing is booked on this account. The expected trial balance has rows for 1000 and 8000
    // only, so it shows that an account without movements is left out.
    add_account("200", "Nul", "Balance");
    add_account("8000", "Omzet", "ProfitLoss");
    add_journal("MEM", "Memorial");
    exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'company_name', 'Acme BV'), "
         "('acme', 'company_kvk', '12345678')");
    // The third decimal tells cutting from rounding: the trial balance must print 10.999 as 10,99,
    // where rounding would give 11,00.
    booking_id = book(booking("MEM", "2024-03-05", {{"1000", "10.999", "Debit"}, {"8000", "10.999", "Credit"}}));
    // A document attached to the booking, one without booking, and one whose stored path points
    // outside the document storage.
    exec("INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, data) VALUES "
         "('d1', 'acme', " + std::to_string(booking_id) + ", 'scan/2024\\bon.pdf', 'application/pdf', 9, '%PDF-1.4 '), "
         "('d2', 'acme', NULL, 'los.pdf', 'application/pdf', 3, 'abc')");
    exec("INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, data, storage_path) "
         "VALUES ('d3', 'acme', " + std::to_string(booking_id) + ", 'passwd', 'text/plain', 0, '', '/etc/passwd')");
  }
  std::int64_t booking_id = 0;
};

TEST_F(Packages, AccountantPackageHoldsTheYearExactly) {
  QV_NEEDS_TESTDATA();
  auto reply = admin.get("/api/v1/exports/accountant?company_id=acme&year=2024");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/zip");
  EXPECT_EQ(reply.header("content-disposition"),
            "attachment; filename=\"accountant-bundle-acme-2024.zip\"; filename*=UTF-8''accountant-bundle-acme-2024.zip");
  const auto entries = read_zip(reply.body);
  // In this package the prefix is the booking's id; the full export uses the document's id
  // instead, as in documents/d1__scan_2024_bon.pdf. Only d1 is expected: d2 belongs to no booking,
  // and d3 is attached to this one but its stored path leads outside the storage.
  const std::string document = "documents/" + std::to_string(booking_id) + "__scan_2024_bon.pdf";
  EXPECT_EQ(names_of(entries), (std::vector<std::string>{"xaf-2024.xml", "proefbalans-2024.csv", "README.txt", document}));
  for (const auto& entry : entries) {
    EXPECT_TRUE(entry.epoch_1980) << entry.name;
    EXPECT_TRUE(entry.deflated) << entry.name;
  }
  EXPECT_EQ(find(entries, "proefbalans-2024.csv")->bytes,
            "Rekening;Omschrijving;Type;Debet;Credit;Saldo\n"
            "1000;\"Kas ''klein'',extra\";Balans;10,99;0,00;10,99\n"
            "8000;\"Omzet\";W&V;0,00;10,99;-10,99\n"
            "TOTAAL;;;10,99;10,99;0,00\n");
  const std::string readme = find(entries, "README.txt")->bytes;
  // The moment of generation differs per run, so it is taken from the README itself and put back
  // into the expected text. The label takes 16 of the 32 characters, which leaves 16 for the time,
  // and the newline expected next fixes that length.
  const std::string generated = readme.substr(readme.find("Gegenereerd op: "), 32);
  EXPECT_EQ(readme, "Accountants-export 2024\n" + std::string(50, '=') + "\n\n" + generated +
                        "\nBedrijf:        Acme BV\nKvK-nummer:     12345678\nBoekjaar:       2024\n"
                        "Boekingen:      1\n\nInhoud\n------\n"
                        "- xaf-2024.xml       XAF 3.2 audit file (primaire bron)\n"
                        "- proefbalans-2024.csv  Proefbalans (semicolon-separated, NL decimaal)\n"
                        "- README.txt           Dit bestand\n\n"
                        "De XAF is de authoritatieve bron voor de accountant.\n"
                        "De CSV is bedoeld voor snelle controle in Excel.\n");
  EXPECT_EQ(find(entries, document)->bytes, "%PDF-1.4 ");

  const fs::path xaf = scratch(".xaf");
  write_file(xaf, find(entries, "xaf-2024.xml")->bytes);
  int status = 0;
  // xmllint reports schema errors on stderr, so 2>&1 is needed to get them into the failure
  // message; the verdict itself is the exit status.
  const std::string log = run("xmllint --noout --schema '" +
                                  (testdata_root() / "xaf/xsd/XmlAuditfileFinancieel3.2.xsd").string() + "' '" +
                                  xaf.string() + "' 2>&1",
                              &status);
  fs::remove(xaf);
  EXPECT_EQ(status, 0) << log;

  auto without = admin.get("/api/v1/exports/accountant?company_id=acme&year=2024&include_attachments=false");
  ASSERT_EQ(without.status, 200);
  EXPECT_EQ(names_of(read_zip(without.body)),
            (std::vector<std::string>{"xaf-2024.xml", "proefbalans-2024.csv", "README.txt"}));
  EXPECT_EQ(admin.get("/api/v1/exports/accountant?company_id=acme").status, 400);
}

// The package carries the download's file: a booking in a journal without a row (stored before a
// booking had to name one that exists) is in it too.
TEST_F(Packages, AccountantPackageHoldsABookingOfAJournalWithoutARow) {
  const auto loose = book(booking("MEM", "2024-04-01", {{"1000", "5.00", "Debit"}, {"8000", "5.00", "Credit"}}));
  // The journal is changed in the database after booking, because the booking route would not
  // accept a journal that does not exist.
  exec("UPDATE transactions SET journal_id = 'XX' WHERE company_id = 'acme' AND id = " + std::to_string(loose));
  auto reply = admin.get("/api/v1/exports/accountant?company_id=acme&year=2024&include_attachments=false");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string xaf = find(read_zip(reply.body), "xaf-2024.xml")->bytes;
  // With no journal row to read from, the id itself stands in as the description and the type is
  // M.
  EXPECT_NE(xaf.find("<jrnID>XX</jrnID>\n        <desc>XX</desc>\n        <jrnTp>M</jrnTp>"), std::string::npos) << xaf;
  // Four lines are two bookings of two lines each, so the loose one is counted. The debits are
  // 10.999 + 5.00 = 15.999 and appear here as 16.00, whereas the trial balance cuts its amounts
  // off.
  EXPECT_NE(xaf.find("<linesCount>4</linesCount>\n      <totalDebit>16.00</totalDebit>"), std::string::npos) << xaf;
}

TEST_F(Packages, FullExportOfAnEmptyCompanyAndItsRefusals) {
  server.add_company("leeg");
  // The group is looked up by name, so it must already exist once the company is added. Without a
  // match the SELECT yields no row, and the administrator gets no membership and no error.
  exec("INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'leeg', '" + admin_id +
       "', id FROM groups WHERE company_id = 'leeg' AND name = 'Admin'");
  exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('leeg', 'smtp_password', 'geheim'), "
       "('leeg', 'mailbox_imap_password', 'ook geheim'), ('leeg', 'company_name', 'Leeg BV')");
  auto reply = admin.get("/api/v1/exports/full?company_id=leeg");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto entries = read_zip(reply.body);
  // 33 entries are 30 table files plus company.json, manifest.json and README.txt. The company has
  // no documents, so no document files are added.
  ASSERT_EQ(entries.size(), 33u);
  EXPECT_EQ(entries.front().name, "company.json");
  EXPECT_EQ(entries[entries.size() - 2].name, "manifest.json");
  EXPECT_EQ(entries.back().name, "README.txt");
  EXPECT_EQ(find(entries, "exchange_rates.json")->bytes, "[]");
  EXPECT_EQ(find(entries, "relations.json")->bytes, "[]");
  const std::string settings = find(entries, "settings.json")->bytes;
  // Both stored passwords contain this word, so one search covers them. The key must stay in the
  // file with an empty value, while an ordinary setting such as company_name keeps its value.
  EXPECT_EQ(settings.find("geheim"), std::string::npos) << settings;
  EXPECT_NE(settings.find(R"("key":"smtp_password","value":"")"), std::string::npos) << settings;
  EXPECT_NE(settings.find(R"("value":"Leeg BV")"), std::string::npos) << settings;
  const Json manifest = Json::parse(find(entries, "manifest.json")->bytes, 1 << 20).value();
  EXPECT_EQ(manifest["format"], "quorvane-full-export");
  EXPECT_EQ(manifest["company_id"], "leeg");
  EXPECT_EQ(manifest["attachments_total_bytes"], 0);
  const auto* counts = manifest["row_counts"].as_object();
  ASSERT_NE(counts, nullptr);
  ASSERT_EQ(counts->size(), 30u);
  EXPECT_EQ((*counts)[0].key, "relations");
  EXPECT_EQ((*counts)[15].key, "settings");
  // The number is asked of the database because the company may hold more settings than the three
  // stored above.
  EXPECT_EQ((*counts)[15].value, count("SELECT COUNT(*) FROM settings WHERE company_id = 'leeg'"));
  EXPECT_EQ((*counts)[29].key, "budgets");

  // acme: its documents kept in the database, never the file outside the storage.
  auto acme = admin.get("/api/v1/exports/full?company_id=acme");
  ASSERT_EQ(acme.status, 200);
  const auto acme_entries = read_zip(acme.body);
  EXPECT_NE(find(acme_entries, "documents/d1__scan_2024_bon.pdf"), nullptr);
  EXPECT_NE(find(acme_entries, "documents/d2__los.pdf"), nullptr);
  EXPECT_EQ(find(acme_entries, "documents/d3__passwd"), nullptr);
  const std::string documents = find(acme_entries, "documents.json")->bytes;
  EXPECT_NE(documents.find("\"d3\""), std::string::npos);
  EXPECT_EQ(documents.find("PDF"), std::string::npos);  // the content column stays out of the table file
  EXPECT_EQ(Json::parse(find(acme_entries, "manifest.json")->bytes, 1 << 20).value()["attachments_total_bytes"], 12);

  // With one export of each company above, these 18 bring the caller to 20 over both companies
  // together. The next one is refused, while the CSV export checked afterwards still answers.
  for (int i = 2; i < 20; ++i) EXPECT_EQ(admin.get("/api/v1/exports/full?company_id=leeg").status, 200) << i;
  auto limited = admin.get("/api/v1/exports/full?company_id=leeg");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json()["error"], "error.export.rate_limited");
  EXPECT_EQ(admin.get("/api/v1/exports/csv/vat-codes?company_id=leeg").status, 200);
}

// The full export is read by whoever reads the company, so it holds what its caller may read and
// no more: the audit trail only for a session that holds the audit log's key there, the documents
// (their rows and their files) only for a holder of a documents key. Every other table is read by
// every user of the company and is always there.
TEST_F(Packages, TheFullExportHoldsWhatItsCallerMayRead) {
  // The query string and the address are markers: they are searched for in every entry below to
  // see where audit data ends up.
  exec("INSERT INTO audit_log (company_id, user_id, action, entity_type, entity_id, details, ip_address) VALUES "
       "('acme', '" + admin_id + "', 'GET', 'request', '/api/v1/relations?q=geheim', 'x', '192.0.2.7')");
  const std::string reader_id = server.add_user({"lezer", {{"acme", "Readonly"}}, {"acme"}});
  // This user belongs to the company but to no group there. The export must still succeed, with
  // the guarded tables left out.
  const std::string bare_id = server.add_user({"kaal", {}, {"acme"}});
  HttpClient reader = server.client();
  reader.set_default_header("x-session-id", server.add_session(reader_id));
  HttpClient bare = server.client();
  bare.set_default_header("x-session-id", server.add_session(bare_id));
  HttpClient by_key = server.client();
  // The key belongs to the administrator, so a missing audit log in this case comes from the way
  // of signing in and not from the owner's rights.
  by_key.set_default_header("authorization", "Bearer " + server.add_api_key(admin_id, "acme"));
  struct Case {
    const char* who;
    HttpClient* as;
    bool audit;
    bool documents;
  };
  const Case cases[] = {
      {"administrator", &admin, true, true},
      {"bookkeeper", &bookkeeper, true, true},
      {"portal client", &client, false, true},
      {"read-only user", &reader, false, true},
      {"user without keys", &bare, false, false},
      // The audit log is read by a session only, whatever keys the key's owner holds.
      {"API key", &by_key, false, true},
  };
  for (const auto& c : cases) {
    auto reply = c.as->get("/api/v1/exports/full?company_id=acme");
    ASSERT_EQ(reply.status, 200) << c.who << ": " << reply.body;
    const auto entries = read_zip(reply.body);
    const Entry* audit = find(entries, "audit_log.json");
    EXPECT_EQ(audit != nullptr, c.audit) << c.who;
    if (audit != nullptr) {
      EXPECT_NE(audit->bytes.find("192.0.2.7"), std::string::npos) << c.who;
    }
    // The audited request's path and query are in the audit log's file or nowhere.
    int holding = 0;
    // Counting over all entries also catches the audited query turning up in another table, the
    // manifest or the README, which a look at audit_log.json alone would miss.
    for (const auto& entry : entries) holding += entry.bytes.find("q=geheim") != std::string::npos ? 1 : 0;
    EXPECT_EQ(holding, c.audit ? 1 : 0) << c.who;
    EXPECT_EQ(find(entries, "documents.json") != nullptr, c.documents) << c.who;
    EXPECT_EQ(find(entries, "documents/d1__scan_2024_bon.pdf") != nullptr, c.documents) << c.who;
    // The other tables, always; the manifest and the README name what the archive holds.
    const std::size_t tables = 28 + (c.audit ? 1 : 0) + (c.documents ? 1 : 0);
    EXPECT_EQ(entries.size(), 3 + tables + (c.documents ? 2 : 0)) << c.who;
    EXPECT_NE(find(entries, "ledger_accounts.json"), nullptr) << c.who;
    EXPECT_NE(find(entries, "settings.json"), nullptr) << c.who;
    const Json manifest = Json::parse(find(entries, "manifest.json")->bytes, 1 << 20).value();
    const auto* counts = manifest["row_counts"].as_object();
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(counts->size(), tables) << c.who;
    EXPECT_EQ(manifest["row_counts"].find("audit_log") != nullptr, c.audit) << c.who;
    EXPECT_EQ(manifest["attachments_total_bytes"], c.documents ? 12 : 0) << c.who;
    const std::string readme = find(entries, "README.txt")->bytes;
    EXPECT_EQ(readme.find("- audit_log.json") != std::string::npos, c.audit) << c.who;
    EXPECT_EQ(readme.find("- documents.json") != std::string::npos, c.documents) << c.who;
  }

  // The accountant's package carries the booking's documents to holders of a documents key only.
  const std::string document = "documents/" + std::to_string(booking_id) + "__scan_2024_bon.pdf";
  auto for_reader = reader.get("/api/v1/exports/accountant?company_id=acme&year=2024");
  ASSERT_EQ(for_reader.status, 200);
  EXPECT_NE(find(read_zip(for_reader.body), document), nullptr);
  auto for_bare = bare.get("/api/v1/exports/accountant?company_id=acme&year=2024");
  ASSERT_EQ(for_bare.status, 200);
  EXPECT_EQ(names_of(read_zip(for_bare.body)),
            (std::vector<std::string>{"xaf-2024.xml", "proefbalans-2024.csv", "README.txt"}));
}

class PackageMail : public Packages {
 protected:
  void SetUp() override {
    Packages::SetUp();
    // The mail settings are stored under the company 'default' although the package is acme's, so
    // the mail route must take them from there.
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'smtp_host', '127.0.0.1'), "
         "('default', 'smtp_port', '" + std::to_string(sink.port()) + "'), ('default', 'smtp_tls', 'none'), "
         "('default', 'smtp_from', 'Quorvane <boekhouding@example.nl>')");
  }
  // As a member the sink is constructed before SetUp runs, which is why its port is known when the
  // settings are written.
  testing_support::SmtpSink sink;
};

TEST_F(PackageMail, MailsThePackageToTheStoredAccountant) {
  auto missing = admin.post_json("/api/v1/exports/accountant/email?company_id=acme",
                                 Json::object({{"company_id", "acme"}, {"year", 2024}}));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["error_key"], "error.accountant_email_missing");

  exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'accountant_email', 'accountant@example.nl')");
  auto sent = bookkeeper.post_json("/api/v1/exports/accountant/email?company_id=acme",
                                   Json::object({{"company_id", "acme"}, {"year", 2024}}));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const Json reply = sent.json();
  EXPECT_EQ(reply["status"], "sent");
  EXPECT_EQ(reply["to"], "accountant@example.nl");
  EXPECT_EQ(reply["filename"], "accountant-bundle-acme-2024.zip");
  const auto mails = sink.wait_for(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"accountant@example.nl"});
  const fs::path raw = scratch(".eml");
  const fs::path attachment = scratch(".zip");
  write_file(raw, mails[0].raw);
  // The script takes the first part that has a file name, writes its decoded bytes to the second
  // path and prints three facts about the mail. end='' drops the newline, so the output can be
  // compared exactly.
  const std::string described = run(
      "python3 -c \"import email,sys; m=email.message_from_binary_file(open(sys.argv[1],'rb')); "
      "p=[x for x in m.walk() if x.get_filename()][0]; open(sys.argv[2],'wb').write(p.get_payload(decode=True)); "
      "print(m.get_content_type(), p.get_filename(), p.get_content_type(), end='')\" '" +
      raw.string() + "' '" + attachment.string() + "'");
  EXPECT_EQ(described, "multipart/mixed accountant-bundle-acme-2024.zip application/zip");
  const std::string zip = read_file(attachment);
  // The reported size is that of the archive itself, not of its longer encoded form in the mail.
  EXPECT_EQ(reply["size_bytes"], static_cast<std::int64_t>(zip.size()));
  EXPECT_EQ(read_zip(zip).size(), 4u);
  fs::remove(raw);
  fs::remove(attachment);
  // The flush has to come before the count, which could otherwise run before the audit row is
  // stored.
  server.flush_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' AND details LIKE "
                  "'%accountant@example.nl%'"),
            1);

  // Another recipient is for an administrator of the installation only.
  auto elsewhere = bookkeeper.post_json("/api/v1/exports/accountant/email?company_id=acme",
                                        Json::object({{"company_id", "acme"}, {"year", 2024}, {"to", "x@evil.example"}}));
  EXPECT_EQ(elsewhere.status, 403);
  auto admin_elsewhere = admin.post_json(
      "/api/v1/exports/accountant/email?company_id=acme",
      Json::object({{"company_id", "acme"}, {"year", 2024}, {"to", "controle@example.nl"}, {"include_attachments", false}}));
  EXPECT_EQ(admin_elsewhere.status, 200) << admin_elsewhere.body;

  // The accountant's address is still stored, so this request gets past the address check and
  // fails on the mail settings. It comes last because no mail can be sent after it.
  exec("UPDATE settings SET value = '' WHERE company_id = 'default' AND key = 'smtp_host'");
  auto unconfigured = admin.post_json("/api/v1/exports/accountant/email?company_id=acme",
                                      Json::object({{"company_id", "acme"}, {"year", 2024}}));
  EXPECT_EQ(unconfigured.status, 400);
  EXPECT_EQ(unconfigured.json()["error_key"], "error.email_send_failed");
  EXPECT_EQ(unconfigured.json()["error_params"]["reason"], "Email not configured (smtp_host is empty)");
}

}  // namespace
}  // namespace exchange_test
