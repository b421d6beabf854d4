// Which settings configure the installation itself and which hold secrets.
#pragma once

#include <string_view>

namespace admin {

// Keys that configure the installation (mail server, mailbox, backups, paths, outside services,
// company mode, interface level, the trusted proxies) or name a program, a folder or an outside
// address: saved only by holders of admin.settings in company "default" (signed in). Every
// signed-in user reads them.
bool is_system_setting_key(std::string_view key);

// Secret settings: stored sealed, answered as the mask, never copied into a scenario.
bool is_secret_setting_key(std::string_view key);

inline constexpr std::string_view kSecretMask = "********";

}  // namespace admin
