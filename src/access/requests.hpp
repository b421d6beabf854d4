// The bodies of the group routes. The user, API-key and invitation bodies are the login area's
// (auth/requests.hpp), since those routes share its path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "decode/record.hpp"

namespace access_control {

// Here permissions may be left out, giving a group that starts with an empty list;
// SetPermissionsBody requires the field.
struct CreateGroupBody {
  std::optional<std::string> company_id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> permissions;
};
// Found through argument-dependent lookup, since the tag's template argument belongs to this
// namespace. The overload therefore has to stay in the same namespace as its struct.
constexpr auto describe(decode::Tag<CreateGroupBody>) {
  using R = CreateGroupBody;
  // The fields are listed by hand: a member added to the struct must be added here as well to be
  // decoded.
  return decode::record<R>("CreatePayload", decode::optional("company_id", &R::company_id),
                           decode::required("name", &R::name), decode::optional("description", &R::description),
                           decode::defaulted("permissions", &R::permissions));
}

// Only the id is required. An absent name or description stays distinct from one sent as an empty
// string.
struct UpdateGroupBody {
  std::string id;
  std::optional<std::string> company_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
};
constexpr auto describe(decode::Tag<UpdateGroupBody>) {
  using R = UpdateGroupBody;
  return decode::record<R>("UpdatePayload", decode::required("id", &R::id),
                           decode::optional("company_id", &R::company_id), decode::optional("name", &R::name),
                           decode::optional("description", &R::description));
}

// Emptying a group takes an explicit empty list, as permissions is required and cannot simply be
// forgotten.
struct SetPermissionsBody {
  std::optional<std::string> company_id;
  std::string group_id;
  std::vector<std::string> permissions;
};
constexpr auto describe(decode::Tag<SetPermissionsBody>) {
  using R = SetPermissionsBody;
  return decode::record<R>("SetPermissionsPayload", decode::optional("company_id", &R::company_id),
                           decode::required("group_id", &R::group_id),
                           decode::required("permissions", &R::permissions));
}

struct GroupIdBody {
  std::string id;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<GroupIdBody>) {
  using R = GroupIdBody;
  return decode::record<R>("IdPayload", decode::required("id", &R::id), decode::optional("company_id", &R::company_id));
}

// Both ids are required, because a membership is the pair of them; only the company may be
// omitted.
struct UserGroupBody {
  std::optional<std::string> company_id;
  std::string group_id;
  std::string user_id;
};
constexpr auto describe(decode::Tag<UserGroupBody>) {
  using R = UserGroupBody;
  return decode::record<R>("UserGroupPayload", decode::optional("company_id", &R::company_id),
                           decode::required("group_id", &R::group_id), decode::required("user_id", &R::user_id));
}

// The query of GET /get: the group id and its company.
struct GroupQuery {
  std::string id;
  std::optional<std::string> company_id;
};
// Same fields as GroupIdBody, but described under its own record name for the query string.
constexpr auto describe(decode::Tag<GroupQuery>) {
  using R = GroupQuery;
  return decode::record<R>("GetGroupQuery", decode::required("id", &R::id),
                           decode::optional("company_id", &R::company_id));
}

}  // namespace access_control
