#include "app/startup.hpp"
#include "core/allocator.hpp"

int main() {
  core::set_allocator_policy();
  return app::run();
}
