#include "vorn/modeling.hpp"

namespace vorn {

arma::mat center_points(const arma::mat& values) {
  // mean over dimension 0 of a matrix with no rows is empty, and the row-wise
  // subtraction then reports the size mismatch.
  const arma::rowvec means = values.n_rows == 0 ? arma::rowvec() : arma::rowvec(arma::mean(values, 0));
  arma::mat out = values;
  out.each_row() -= means;
  return out;
}

}  // namespace vorn
