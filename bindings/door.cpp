#include "bridge.hpp"
#include "vorn/door.hpp"

using namespace bridge;

void register_door(nb::module_&) {}
