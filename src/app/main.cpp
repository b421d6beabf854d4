#include "app/startup.hpp"

int main() { return app::run(); }
