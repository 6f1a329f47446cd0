#include "bridge.hpp"
#include "vorn/normalization.hpp"

using namespace bridge;

namespace {

// Networks are rows of the array, so the routines run on the transposed
// layout, which is the array's own memory.
template <typename Routine>
R2 per_network(const F2& x, Routine routine) {
  const arma::mat networks = transposed_view(x);
  return new_transposed_result(x.shape(0), x.shape(1),
                               [&](arma::mat& out) { routine(networks, out); });
}

}  // namespace

void register_normalization(nb::module_& m) {
  m.def(
      "normalize_networks",
      [](const F2& x) { return per_network(x, vorn::normalize_network_columns); }, "m"_a,
      "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left "
      "unchanged.");

  m.def(
      "scale_networks", [](const F2& x) { return per_network(x, vorn::scale_network_columns); },
      "m"_a,
      "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows.");
}
