#include "bridge.hpp"
#include "vorn/trajectory.hpp"

using namespace bridge;

void register_trajectory(nb::module_&) {}
