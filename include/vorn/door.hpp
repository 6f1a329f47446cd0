// Temporal pooling of connection-count blocks: rows are consecutive time
// steps, columns are connections; the routines take the block transposed.
// Both operations can restart at every change of a caller-given segment id.
#pragma once

#include <armadillo>
#include <vector>

namespace vorn {

/// Replaces every row i of a block (n x m, rows are time steps) by the pool of
/// the backward window of rows ending at i: at most lookback_size rows (values
/// below 1 act as 1) and, when segment_ids has at least n entries, only the
/// rows that share row i's id without interruption. Rows are weighted 1 each,
/// or 1, 2, ... from the oldest row of the window when weighting_linear. NaN
/// entries are skipped: a column whose window holds only NaN sums to 0, or
/// gives NaN when aggregate_mean asks for the weighted mean. segment_ids
/// shorter than n (or empty) are ignored, entries beyond n too. The cost does
/// not grow with lookback_size: integer columns come out bit-identical to
/// summing each window oldest row first, other columns agree with that sum
/// within rounding. Only columns of integers too large for exact window sums
/// are pooled window by window.
/// Transposed layout, one time step per column: steps is the block transposed
/// (m x n) and the result goes to out, which must already be m x n and must
/// not alias steps; an empty block leaves out untouched. Whole steps are
/// contiguous, so the window pools run as vector passes over them. Never
/// throws except std::bad_alloc.
void lookback_block(const arma::mat& steps, int lookback_size, bool aggregate_mean,
                    bool weighting_linear, const std::vector<int>& segment_ids, arma::mat& out);

/// Exponential moving average down the time steps of a block with factor
/// alpha (alpha >= 1 or NaN acts as 1, alpha below 1e-6 as 1e-6). Step 0 is
/// copied; a NaN entry takes the previous smoothed value, and while a column
/// has no smoothed value yet (NaN) it follows the input. When segment_ids has
/// at least n entries, a change of id between steps i-1 and i restarts the
/// average at step i. Transposed layout as for lookback_block: steps is m x n,
/// out must already be m x n and must not alias steps. Never throws.
void ema_block(const arma::mat& steps, const std::vector<int>& segment_ids, double alpha,
               arma::mat& out);

}  // namespace vorn
