// The request records: every record refuses an empty object, a repeated field and a positional
// array that stops short with the exact texts clients see; over HTTP for the login.
#include "auth/requests.hpp"
#include "decode/body.hpp"
#include "fixture.hpp"

namespace {

using namespace auth_test;

// Flattens the result of a decode into one string, so a single comparison checks both status and
// text. On success it gives only "decoded", so tests that care about field values call decode_body
// themselves. Each instantiation has the same signature, which lets the table below hold them side
// by side.
template <class T>
std::string outcome(std::string_view body) {
  // The content type is fixed to JSON, so what differs between calls is the body alone; the
  // refusal for a missing content type is tested over HTTP further down.
  auto decoded = decode::decode_body<T>("application/json", body);
  if (decoded) return "decoded";
  // The error may be read only because the success case has already returned. The status comes
  // first, so substr(0, 3) on a refusal yields just the status, such as "422".
  return std::to_string(decoded.error().status) + " " + decoded.error().text;
}

// Starts with the status because outcome() puts it there; the HTTP test compares the status
// separately and so keeps its own prefix without the number.
constexpr std::string_view kData = "422 Failed to deserialize the JSON body into the target type: ";

// One row per record type, holding what the shared loop needs to build its four bodies and the
// texts expected for them.
struct RecordCase {
  // The type name as the decoder prints it: the null check builds its expected text from it, and
  // it labels a failing row.
  const char* record;
  // std::function gives the differently typed outcome<T> instantiations one common type, so they
  // fit in one vector.
  std::function<std::string(std::string_view)> decode;
  // Must be the first field without a default, since that is the one `{}` is refused for, and it
  // must accept a string, because the repeated-field body gives it "a" before the name comes
  // again.
  const char* first_field;
  std::string short_array;  // stops before a field without a default
  // The refusal without the kData prefix, which the loop adds.
  std::string short_message;
};

TEST(Records, RefuseAnEmptyObjectARepeatedFieldAndAShortArray) {
  using namespace auth;
  // The column in each short message is the length of the array text, as the shortage is reported
  // at the closing bracket: `["a"]` gives 5, and `["a","b",true,"c","d"]` gives 22.
  const std::vector<RecordCase> cases = {
      {"LoginRequest", outcome<LoginRequest>, "username", R"(["a"])",
       "invalid length 1, expected struct LoginRequest with 2 elements at line 1 column 5"},
      {"SetupBody", outcome<SetupBody>, "username", R"(["a"])",
       "invalid length 1, expected struct SetupBody with 3 elements at line 1 column 5"},
      {"ChangeOwnPasswordBody", outcome<ChangeOwnPasswordBody>, "current_password", R"(["a"])",
       "invalid length 1, expected struct ChangeOwnPasswordBody with 2 elements at line 1 column 5"},
      {"ChangeLocaleBody", outcome<ChangeLocaleBody>, "locale", "[]",
       "invalid length 0, expected struct ChangeLocaleBody with 1 element at line 1 column 2"},
      {"ForgotPasswordBody", outcome<ForgotPasswordBody>, "email", "[]",
       "invalid length 0, expected struct ForgotPasswordBody with 1 element at line 1 column 2"},
      {"ResetPasswordTokenBody", outcome<ResetPasswordTokenBody>, "token", R"(["a"])",
       "invalid length 1, expected struct ResetPasswordTokenBody with 2 elements at line 1 column 5"},
      {"TotpSetupBody", outcome<TotpSetupBody>, "password", "[]",
       "invalid length 0, expected struct TotpSetupBody with 1 element at line 1 column 2"},
      {"TotpVerifyBody", outcome<TotpVerifyBody>, "code", R"(["1"])",
       "invalid length 1, expected struct TotpVerifyBody with 2 elements at line 1 column 5"},
      {"TotpDisableBody", outcome<TotpDisableBody>, "password", "[]",
       "invalid length 0, expected struct TotpDisableBody with 1 element at line 1 column 2"},
      {"TotpLoginBody", outcome<TotpLoginBody>, "session_id", R"(["a"])",
       "invalid length 1, expected struct TotpLoginBody with 2 elements at line 1 column 5"},
      {"SaveProviderBody", outcome<SaveProviderBody>, "id", R"(["a","b",true,"c","d"])",
       "invalid length 5, expected struct SaveProviderBody with 9 elements at line 1 column 22"},
      {"CreateUserBody", outcome<CreateUserBody>, "username", R"(["a","b"])",
       "invalid length 2, expected struct CreateUserBody with 5 elements at line 1 column 9"},
      {"UpdateUserBody", outcome<UpdateUserBody>, "id", "[]",
       "invalid length 0, expected struct UpdateUserBody with 4 elements at line 1 column 2"},
      {"SetUserGroupsBody", outcome<SetUserGroupsBody>, "user_id", "[]",
       "invalid length 0, expected struct SetUserGroupsBody with 3 elements at line 1 column 2"},
      {"ChangePasswordBody", outcome<ChangePasswordBody>, "user_id", R"(["a"])",
       "invalid length 1, expected struct ChangePasswordBody with 2 elements at line 1 column 5"},
      {"AdminResetPasswordBody", outcome<AdminResetPasswordBody>, "user_id", "[]",
       "invalid length 0, expected struct AdminResetPasswordBody with 1 element at line 1 column 2"},
      {"SetCompaniesBody", outcome<SetCompaniesBody>, "user_id", R"(["a"])",
       "invalid length 1, expected struct SetCompaniesBody with 2 elements at line 1 column 5"},
      {"CreateApiKeyBody", outcome<CreateApiKeyBody>, "name", R"(["a","b"])",
       "invalid length 2, expected struct CreateApiKeyBody with 3 elements at line 1 column 9"},
      {"InviteClientBody", outcome<InviteClientBody>, "company_id", R"(["a","b"])",
       "invalid length 2, expected struct InviteClientBody with 4 elements at line 1 column 9"},
      {"AcceptInviteBody", outcome<AcceptInviteBody>, "token", R"(["a"])",
       "invalid length 1, expected struct AcceptInviteBody with 2 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    // The missing field is reported at the closing brace, the second character of `{}`.
    EXPECT_EQ(c.decode("{}"), std::string(kData) + "missing field `" + c.first_field + "` at line 1 column 2")
        << c.record;
    const std::string first(c.first_field);
    const std::string twice = R"({")" + first + R"(":"a",")" + first + R"(":"b"})";
    // The refusal comes at the closing quote of the second name, before its value is read. With a
    // name of n characters that is 2 + n + 7 + n + 1 = 2n + 10, so "username" gives column 26.
    EXPECT_EQ(c.decode(twice), std::string(kData) + "duplicate field `" + first + "` at line 1 column " +
                                   std::to_string(2 * first.size() + 10))
        << c.record;
    EXPECT_EQ(c.decode(c.short_array), std::string(kData) + c.short_message) << c.record;
    // A null body is a wrong type, not an object with its fields left out; column 4 is the end of
    // the word.
    EXPECT_EQ(c.decode("null"), std::string(kData) + "invalid type: null, expected struct " + c.record +
                                    " at line 1 column 4")
        << c.record;
  }
}

// The number in the refusal is the position of the first field that has no default, not the
// count of elements given: a defaulted field left off in between still counts.
TEST(Records, AShortArrayNamesThePositionOfTheMissingField) {
  // "a" fills user_id, company_id falls back to its default, and groups is missing as the third
  // element, index 2, hence length 2 although one element was given.
  EXPECT_EQ(outcome<auth::SetUserGroupsBody>(R"(["a"])"),
            std::string(kData) + "invalid length 2, expected struct SetUserGroupsBody with 3 elements at line 1 column 5");
}

TEST(Records, DefaultsAndOptionalFields) {
  using namespace auth;
  // Two of three elements suffice because the one left off is optional, in contrast to the
  // one-element array refused above.
  auto setup = decode::decode_body<SetupBody>("application/json", R"(["a","b"])");
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->display_name, std::nullopt);
  auto groups = decode::decode_body<SetUserGroupsBody>("application/json", R"({"user_id":"u","groups":[]})");
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(groups->company_id, "default");
  // The default stands in for an absent field only: an explicit null is refused, where leaving
  // company_id out gave "default" just before.
  EXPECT_EQ(outcome<SetUserGroupsBody>(R"({"user_id":"u","company_id":null,"groups":[]})").substr(0, 3), "422");
  auto user = decode::decode_body<CreateUserBody>("application/json", R"(["a","b","c"])");
  ASSERT_TRUE(user.has_value());
  // The two omitted trailing fields differ: companies stays unset, which can be told apart from an
  // empty list, while groups becomes an empty list.
  EXPECT_EQ(user->companies, std::nullopt);
  EXPECT_TRUE(user->groups.empty());
  EXPECT_EQ(outcome<TotpVerifyBody>(R"({"code":123456})").substr(0, 3), "422");
  // Too many elements is refused with 400, unlike too few, which gives 422.
  EXPECT_EQ(outcome<LoginRequest>(R"(["a","b","c"])").substr(0, 3), "400");
}

class LoginBody : public AuthApi {};

TEST_F(LoginBody, IsRefusedBeforeTheLoginRuns) {
  struct Case {
    const char* body;
    const char* content_type;
    int status;
    std::string text;
  };
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  // The "Username" row shows that names are matched by case and that an unknown name is passed
  // over: the complaint is about the absent `username`, at the closing brace in column 31. The
  // last two rows share an empty body, so the header alone decides between 400 and 415.
  const Case cases[] = {
      {"{}", "application/json", 422, data + "missing field `username` at line 1 column 2"},
      {R"({"Username":"a","password":"b"})", "application/json", 422,
       data + "missing field `username` at line 1 column 31"},
      {R"({"username":"a","username":"b","password":"c"})", "application/json", 422,
       data + "duplicate field `username` at line 1 column 26"},
      {R"(["a"])", "application/json", 422,
       data + "invalid length 1, expected struct LoginRequest with 2 elements at line 1 column 5"},
      {"", "application/json", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"", nullptr, 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    HeaderList headers;
    // A null content type means the header is not added at all, rather than sent empty.
    if (c.content_type) headers.emplace_back("content-type", c.content_type);
    auto reply = client.post("/api/v1/auth/login", c.body, headers);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.text) << c.body;
    // These refusals are plain text, so the body is compared as it stands and not parsed as JSON.
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.body;
  }
  // Nothing counted, nothing audited.
  EXPECT_EQ(server().state()->login_limiter->key_count(), 0u);
  EXPECT_TRUE(audit_rows().empty());
  // An array of two strings is a login.
  add_user({"anna", {}, {}}, "geheim");
  // Elements are taken in field order, username and then password. The same route and header
  // served the refused bodies, so success here shows that those were turned away for their
  // content.
  EXPECT_EQ(client.post("/api/v1/auth/login", R"(["anna","geheim"])", {{"content-type", "application/json"}}).status,
            200);
}

}  // namespace
