#include <sys/stat.h>

#include "app/startup.hpp"
#include "core/allocator.hpp"

int main(int argc, char** argv) {
  // The database, its write-ahead log, the log file and the spooled uploads hold every company's
  // books and secrets: whatever the server creates is readable by its own user alone.
  ::umask(077);
  core::set_allocator_policy();
  return app::run(std::span<char* const>(argv + 1, argc > 1 ? static_cast<std::size_t>(argc - 1) : 0));
}
