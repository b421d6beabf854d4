#include "app/startup.hpp"

#include "core/log.hpp"

namespace app {

int run(int, char**) {
  core::log::info("Quorvane v{} starting...", QUORVANE_VERSION);
  return 0;
}

}  // namespace app
