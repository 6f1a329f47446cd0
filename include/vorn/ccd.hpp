// Window-size estimation from the decay of lagged cross-covariance between the
// coded turns of conversations.
#pragma once

#include <armadillo>
#include <vector>

namespace vorn {

/// The per-lag decay curve and the window size read from it. Every vector has
/// one entry per lag 0 ... L; lags to which no conversation contributed keep
/// NaN in the three frob vectors and 0 in total_weight.
struct CcdWindowResult {
  int window_size = 1;  ///< estimated window, in turns
  int peak_lag = 0;     ///< lag (>= 1) of the peak of frob_unbiased_signed; 0 if none
  arma::vec lag;        ///< the lags as floats
  arma::vec frob;       ///< Frobenius norm of the pooled cross-covariance
  arma::vec frob_sq_unbiased;      ///< squared norm minus the noise correction
  arma::vec frob_unbiased_signed;  ///< sign(u) * sqrt(|u|) of the above
  arma::vec total_weight;          ///< number of turn pairs pooled per lag
};

/// Pools, for each lag j = 0 ... max(max_window, 0), the cross-covariance
/// between turn t and turn t + j over every conversation (T turns x d codes)
/// that offers at least min_overlap pairs T - j, weighted by that number, and
/// finds the lag after the peak at which the bias-corrected norm has fallen to
/// half of the peak. d is the width of the first conversation with columns.
/// Throws std::logic_error when a contributing conversation has another width,
/// and std::out_of_range when min_overlap <= 0 lets a conversation with no
/// pair at some lag through.
CcdWindowResult ccd_window(const std::vector<arma::mat>& conversations, int max_window,
                           int min_overlap);

}  // namespace vorn
