#include "bridge.hpp"
#include "vorn/rotation.hpp"

using namespace bridge;

void register_rotation_class(nb::module_&) {}

void register_rotation(nb::module_&) {}
