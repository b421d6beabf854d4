// Which settings configure the installation itself, which hold secrets, and which of the system
// keys every signed-in user may read.
#pragma once

#include <string_view>

namespace admin {

// Keys that name a program, a folder, an outside address, a credential or the installation's
// behaviour: saved only by holders of admin.settings in company "default" (signed in).
bool is_system_setting_key(std::string_view key);

// Secret settings: stored sealed, answered as the mask, never copied into a scenario.
bool is_secret_setting_key(std::string_view key);

// System keys that the front end of every user needs (interface level, idle lock, company mode
// and size, the server's public address); every other system key is shown only to holders of
// admin.settings.
bool is_public_system_setting_key(std::string_view key);

// Settings that a copy of a company never takes along: secrets and the company's mailbox.
bool is_uncopied_setting_key(std::string_view key);

inline constexpr std::string_view kSecretMask = "********";

}  // namespace admin
