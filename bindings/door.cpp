/*
 * Binds two smoothing routines for blocks of connection counts. Each lambda only forwards its
 * settings; call_on_transposed supplies the input matrix and the output matrix that the library
 * routine fills.
 */
#include "bridge.hpp"
#include "vorn/door.hpp"

using namespace bridge;

void register_door(nb::module_& m) {
  m.def(
      "lookback_block",
      [](const F2& block, int lookback_size, bool aggregate_mean, bool weighting_linear,
         const IntList& segment_ids) {
        return call_on_transposed(block, [&](const arma::mat& steps, arma::mat& out) {
          vorn::lookback_block(steps, lookback_size, aggregate_mean, weighting_linear,
                                      segment_ids, out);
        });
      },
      "block"_a, "lookback_size"_a = 20, "aggregate_mean"_a = false,
      "weighting_linear"_a = false, "segment_ids"_a = IntList{},
      "Apply sliding lookback window pool over a block of connection counts.");

  m.def(
      "ema_block",
      [](const F2& block, double alpha, const IntList& segment_ids) {
        // The library takes segment_ids before alpha, the reverse of the Python signature, so keep
        // this order when editing either list.
        return call_on_transposed(block, [&](const arma::mat& steps, arma::mat& out) {
          vorn::ema_block(steps, segment_ids, alpha, out);
        });
      },
      "block"_a, "alpha"_a = 0.1, "segment_ids"_a = IntList{},
      "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.");
}
