/*
 * Binds two row-scaling routines by passing each library function straight to call_on_transposed.
 */
#include "bridge.hpp"
#include "vorn/normalization.hpp"

using namespace bridge;

void register_normalization(nb::module_& m) {
  m.def(
      "normalize_networks",
      [](const F2& x) { return call_on_transposed(x, vorn::normalize_networks); }, "m"_a,
      "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left "
      "unchanged.");

  // Rows (3, 4) and (0, 1) share the divisor 5 and become (0.6, 0.8) and (0, 0.2).
  m.def(
      "scale_networks", [](const F2& x) { return call_on_transposed(x, vorn::scale_networks); },
      "m"_a,
      "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows.");
}
