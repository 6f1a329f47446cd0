#include "bridge.hpp"
#include "vorn/accumulation.hpp"

using namespace bridge;

void register_network_classes(nb::module_&) {}

void register_accumulation(nb::module_&) {}
