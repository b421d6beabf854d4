/*
 * Turns the failure of one item into text for the reply, logging the cause of storage and internal
 * errors and returning only a fixed sentence for those.
 */
#include "journal/outcomes.hpp"

#include "core/log.hpp"

namespace journal {

std::string item_error_text(const core::DomainError& error) {
  switch (error.kind()) {
    case core::ErrorKind::Storage:
      core::log::error("Storage error: {}", error.text());
      return "Internal storage error \u2014 see server logs";
    case core::ErrorKind::Internal:
      core::log::error("Internal error: {}", error.display_alternate());
      return "Internal error \u2014 see server logs";
    default:
      return error.display();
  }
}

}  // namespace journal
