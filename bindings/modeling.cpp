#include "bridge.hpp"
#include "vorn/modeling.hpp"

using namespace bridge;

void register_modeling(nb::module_& m) {
  m.def(
      "center_points", [](const F2& values) { return from_mat(vorn::center_points(to_mat(values))); },
      "values"_a, "Subtract column means (center each column to zero).");
}
