#include "bridge.hpp"
#include "vorn/door.hpp"

using namespace bridge;

namespace {

// Time steps are rows of the array, so the routines run on the transposed
// layout, which is the array's own memory: no copy in, none out.
template <typename Routine>
R2 per_step_column(const F2& block, Routine routine) {
  const arma::mat steps = transposed_view(block);
  return new_transposed_result(block.shape(0), block.shape(1),
                               [&](arma::mat& out) { routine(steps, out); });
}

}  // namespace

void register_door(nb::module_& m) {
  m.def(
      "lookback_block",
      [](const F2& block, int lookback_size, bool aggregate_mean, bool weighting_linear,
         const IntList& segment_ids) {
        return per_step_column(block, [&](const arma::mat& steps, arma::mat& out) {
          vorn::lookback_step_columns(steps, lookback_size, aggregate_mean, weighting_linear,
                                      segment_ids, out);
        });
      },
      "block"_a, "lookback_size"_a = 20, "aggregate_mean"_a = false,
      "weighting_linear"_a = false, "segment_ids"_a = IntList{},
      "Apply sliding lookback window pool over a block of connection counts.");

  m.def(
      "ema_block",
      [](const F2& block, double alpha, const IntList& segment_ids) {
        return per_step_column(block, [&](const arma::mat& steps, arma::mat& out) {
          vorn::ema_step_columns(steps, segment_ids, alpha, out);
        });
      },
      "block"_a, "alpha"_a = 0.1, "segment_ids"_a = IntList{},
      "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.");
}
