#include "bridge.hpp"
#include "vorn/ccd.hpp"

#include <vector>

using namespace bridge;

namespace {

// Items are read by index against the current length, each held by a strong
// reference, so a conversion that runs Python code and edits the list cannot
// make us read past its end.

nb::dict ccd_dict(const vorn::CcdWindowResult& r) {
  nb::dict out;
  out["window_size"] = r.window_size;
  out["peak_lag"] = r.peak_lag;
  out["lag"] = vec_object(r.lag);
  out["frob"] = vec_object(r.frob);
  out["frob_sq_unbiased"] = vec_object(r.frob_sq_unbiased);
  out["frob_unbiased_signed"] = vec_object(r.frob_unbiased_signed);
  out["total_weight"] = vec_object(r.total_weight);
  return out;
}

}  // namespace

void register_ccd(nb::module_& m) {
  m.def(
      "ccd_window",
      [](const nb::list& conversations, int max_window, int min_overlap) {
        const std::vector<arma::mat> matrices = cast_mat_list(conversations);
        return ccd_dict(unlocked([&] { return vorn::ccd_window(matrices, max_window, min_overlap); }));
      },
      "conversations"_a, "max_window"_a = 20, "min_overlap"_a = 10);
}
