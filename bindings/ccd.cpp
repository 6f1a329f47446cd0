#include "bridge.hpp"
#include "vorn/ccd.hpp"

using namespace bridge;

void register_ccd(nb::module_&) {}
