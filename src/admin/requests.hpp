// The request records of the settings, backup and monitor routes. Decoding checks shape only:
// values reach the handlers untrimmed.
#pragma once

#include <optional>
#include <string>

#include "decode/record.hpp"

namespace admin {

struct SettingKeyQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> key;
};
constexpr auto describe(decode::Tag<SettingKeyQuery>) {
  using R = SettingKeyQuery;
  return decode::record<R>("SettingKeyQuery", decode::optional("company_id", &R::company_id),
                           decode::optional("key", &R::key));
}

struct SaveSettingBody {
  std::optional<std::string> company_id;
  std::string key;
  std::string value;
  std::optional<std::string> description;
};
constexpr auto describe(decode::Tag<SaveSettingBody>) {
  using R = SaveSettingBody;
  return decode::record<R>("SaveSettingBody", decode::optional("company_id", &R::company_id),
                           decode::required("key", &R::key), decode::required("value", &R::value),
                           decode::optional("description", &R::description));
}

struct TestEmailBody {
  std::optional<std::string> to;
};
constexpr auto describe(decode::Tag<TestEmailBody>) {
  using R = TestEmailBody;
  return decode::record<R>("TestEmailBody", decode::optional("to", &R::to));
}

struct BackupFileBody {
  std::string filename;
  std::optional<std::string> password;
};
constexpr auto describe(decode::Tag<BackupFileBody>) {
  using R = BackupFileBody;
  return decode::record<R>("BackupFileBody", decode::required("filename", &R::filename),
                           decode::defaulted("password", &R::password));
}

struct BackupFileQuery {
  std::optional<std::string> filename;
};
constexpr auto describe(decode::Tag<BackupFileQuery>) {
  using R = BackupFileQuery;
  return decode::record<R>("BackupFileQuery", decode::optional("filename", &R::filename));
}

struct RestoreAsScenarioBody {
  std::string filename;
  std::optional<std::string> password;
  std::string source_company_id = "default";
};
constexpr auto describe(decode::Tag<RestoreAsScenarioBody>) {
  using R = RestoreAsScenarioBody;
  return decode::record<R>("RestoreAsScenarioBody", decode::required("filename", &R::filename),
                           decode::defaulted("password", &R::password),
                           decode::defaulted("source_company_id", &R::source_company_id));
}

}  // namespace admin
