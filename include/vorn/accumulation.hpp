// Network accumulation: connection counts from coded rows.
//
// A code matrix has one row per line of data and one column per code (p
// codes). Networks use the two vector orders of adjacency.hpp: the full
// (directed) p*p vector read column by column, and the upper-triangle
// (undirected) choose_two(p) vector in pair order.
//
// Row blocks. The routines that produce one output row per data row
// (accumulate_stanza, row_connections, finalize_row_connections) return that
// block transposed: a K x n_rows matrix whose column i is output row i.
// Its storage is then exactly the row-major n_rows x K array Python receives,
// so the bindings hand it over without a transposing copy. For the same
// reason these routines and aggregate_row_connections read their row input
// transposed too (codes as p x n_rows, row_conn as K_in x n_rows; column i is
// row i), which is the caller's row-major array viewed in place.
#pragma once

#include <armadillo>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace vorn {

/// The window size that stands for "all rows" in accumulate_stanza.
constexpr int unbounded_window = 2147483647;

/// Connection matrix (p x p) of one ground/response event pair; element
/// (a, b) is the connection from ground code a to response code b.
/// Undirected: M(a, b) = w*r_a*r_b + g_a*r_b + r_a*g_b (symmetric).
/// Directed: M(a, b) = (w/2)*r_a*r_b + g_a*r_b off the diagonal and
/// M(a, a) = g_a*r_a, so that folding A->B + B->A gives w*r_a*r_b.
/// Throws std::logic_error when ground and response differ in length.
arma::mat connection_matrix(const arma::rowvec& ground, const arma::rowvec& response,
                            bool ordered, double response_weight);

/// Stanza-window accumulation over a code matrix given transposed
/// (codes_t: p x n_rows).
/// Directed (ordered): row i is the directed connection matrix of the summed
/// prior window rows (ground) and row i (response), p*p wide; window_forward
/// is ignored. Undirected: row i is the co-occurrence vector of the window
/// sums minus the connections lying wholly before or wholly after row i,
/// choose_two(p) wide. window_back/window_forward = unbounded_window mean all
/// rows; binary turns every entry > 0 into 1. Window sums are running sums
/// when the codes are integers (exact), otherwise fresh additions in row
/// order, so results match window-by-window summing (bit for bit on integer
/// codes) at a cost linear in the rows for unbounded windows. Returns the row
/// block transposed (K x n_rows). Throws std::out_of_range when the undirected
/// window rows are inconsistent (negative window_back, window_forward <= -2).
arma::mat accumulate_stanza(const arma::mat& codes_t, int window_back, int window_forward,
                            bool binary, bool ordered);

/// The rows of accumulate_stanza summed by key, in place: for every row i with
/// keys[i] >= 0 (in row order) row i is added onto column keys[i] of out_t
/// (K x n_keys, the transposed layout of an n_keys x K array of running
/// totals; K = p*p ordered, choose_two(p) otherwise). A row with a negative
/// key still counts in the windows of the others but is credited to nothing
/// and not computed. Each added row equals accumulate_stanza's bit for bit;
/// the per-row block is never formed. Large blocks are shared between up to
/// four threads, each owning a range of keys, so every key's rows are still
/// added in row order and the sums do not depend on the threads. out_t must
/// not share memory with codes_t. Throws std::invalid_argument when keys has
/// not one entry per row or out_t is not K rows tall, std::out_of_range for a
/// key >= n_keys and for the undirected windows accumulate_stanza refuses,
/// all before anything is written.
void accumulate_stanza_into(const arma::mat& codes_t, const arma::Col<arma::sword>& keys, arma::mat& out_t,
                            int window_back, int window_forward, bool binary, bool ordered);

/// Unit networks accumulated through time slices, with what placing each
/// (unit, time slice) cell needs, without holding the cells.
struct SlicedNetworks {
  arma::mat networks;  ///< K x n_units: unit u's network is column u
  /// (D + 3) x (n_units * n_slices), column u * n_slices + t for cell (u, t):
  /// the cell's products with the D axes, its squared length, 1 where it
  /// has a nonzero weight (else 0), and its length
  /// (the square root of the squared length, or arma::norm's scaled
  /// recomputation where that is 0 for a nonzero cell or not finite).
  arma::mat cells;
};

/// Undirected stanza accumulation of conversations into (unit, time slice)
/// cells, folded into unit networks. codes_t holds the rows (p x n, one row
/// per column) grouped by conversation: conversation c is rows [bounds[c],
/// bounds[c + 1]). Each conversation is accumulated on its own as
/// accumulate_stanza would accumulate it followed by window_forward rows of
/// zeros (every row has a complete forward part), and row i is added onto
/// cell cells[i] (= unit * n_slices + slice), each cell's rows in row order,
/// so every cell equals accumulate_stanza_into's sum bit for bit. Unit u's
/// network is its cells added in slice order (cell 0, then + cell 1, ...).
/// axes_t (D x K) holds the axes the cells are multiplied with. Units are
/// shared between up to four threads; nothing depends on their number.
/// Throws std::invalid_argument for bounds that do not cut the rows into
/// conversations (bounds[0] = 0, non-decreasing, last = n), cells without
/// one entry per row, axes_t not K columns wide, n_slices = 0, window_back
/// outside [1, unbounded_window) or window_forward outside [0,
/// unbounded_window); std::out_of_range for a cell outside [0, n_units *
/// n_slices); std::overflow_error when that many cells cannot be counted.
/// All checks come before any work.
SlicedNetworks accumulate_stanza_slices(const arma::mat& codes_t, const arma::Col<arma::sword>& bounds,
                                        const arma::Col<arma::sword>& cells, arma::uword n_units,
                                        arma::uword n_slices, const arma::mat& axes_t, int window_back,
                                        int window_forward, bool binary);

/// Per-row co-occurrence vectors (choose_two(p) each) of a code matrix given
/// transposed (codes_t: p x n_rows), with the binary rule if asked. Returns
/// the row block transposed (choose_two(p) x n_rows).
arma::mat row_connections(const arma::mat& codes_t, bool binary);

/// Rolling backward window sums on the transposed layout: codes_t is p x n_rows
/// (one code row per column) and column k of the result (p x n_rows) is the
/// sum of code rows max(0, k - window_size + 1) ... k; window_size <= 0 copies
/// codes_t.
arma::mat rolling_window_sum(const arma::mat& codes_t, int window_size);

/// Column-major (first index fastest) 0-based linear index of indices in an
/// array of shape dims, formed in 64 bits and returned as its low 32 bits.
/// Throws std::invalid_argument when the two lists differ in length.
int flat_index(const std::vector<int>& indices, const std::vector<int>& dims);

/// Decay callback of accumulate_unit: distances (h, h-1, ..., 0) of context
/// rows 0 ... h from response row h in, one weight per context row out.
using DecayFn = std::function<arma::vec(const arma::vec& distances)>;

/// Decay callback of accumulate_unit_with_rows: response row h and the
/// context row indices (0, 1, ..., h) in, one weight per context row out.
using RowDecayFn = std::function<arma::vec(int unit_row, const arma::uvec& ground_indices)>;

/// Result of accumulate_unit_with_rows.
struct UnitNetworks {
  arma::rowvec networks;    ///< p*p (directed) or choose_two(p) (undirected)
  arma::mat row_networks;   ///< unit rows x p*p, never folded
};

/// Ground/response accumulation of one unit over a code matrix given
/// transposed, codes_t (p x n_rows, one code row per column, read in place).
/// For each unit row h > 0 (row 0 is skipped) the ground is the sum of rows
/// 0 ... h-1 weighted by decay(h, h-1, ..., 0) and the connection matrix of
/// ground and row h is added up. Returns the p*p sum (ordered) or its fold
/// (choose_two(p), empty for p < 2). Throws std::out_of_range for a unit row
/// outside codes, std::logic_error when decay returns a wrong number of
/// weights; exceptions thrown by decay pass through.
arma::rowvec accumulate_unit(const arma::mat& codes_t, const std::vector<int>& unit_rows,
                             const DecayFn& decay, bool ordered);

/// As accumulate_unit, but unit row 0 is processed (its ground is empty),
/// decay receives (h, [0 ... h]) and each row's p*p connection matrix is
/// kept. Throws std::logic_error for a negative unit row and
/// std::out_of_range for one past the end, both before decay is called.
UnitNetworks accumulate_unit_with_rows(const arma::mat& codes_t, const std::vector<int>& unit_rows,
                                       const RowDecayFn& decay, bool ordered);

/// Result of apply_tensor_unit.
struct TensorNetworks {
  arma::rowvec connection_counts;   ///< p*p, always directed layout
  arma::mat row_connection_counts;  ///< unit rows x p*p
};

/// Tensor-weighted accumulation of one unit. tensor holds, column-major with
/// shape dims, a weight (last index 0) and a window (last index 1) for every
/// combination of factor levels; context_lookup (n_rows x F) gives each row's
/// levels and times (>= n_rows entries) its time. An earlier row g is ground
/// of response row r when times[g] + window > times[r], its levels replaced
/// by r's on the dims_receiver axes. dims = [2] selects the single
/// weight/window tensor[0], tensor[1] (truncated to integers). dims_sender and
/// dims_mode are not used. Throws std::out_of_range for unit rows outside
/// codes or context_lookup and for tensor indices outside tensor,
/// std::invalid_argument for dims of the wrong length ("Number of indices must
/// match number of dimensions."), receiver axes outside 0 ... F, too short
/// times or tensor, and truncated values outside the 32-bit range.
/// The codes are given transposed, codes_t (p x n_rows, read in place).
TensorNetworks apply_tensor_unit(const arma::vec& tensor, const std::vector<int>& dims,
                                 const std::vector<int>& dims_sender,
                                 const std::vector<int>& dims_receiver,
                                 const std::vector<int>& dims_mode,
                                 const arma::Mat<arma::sword>& context_lookup,
                                 const std::vector<int>& unit_rows, const arma::mat& codes_t,
                                 const arma::vec& times, bool ordered);

/// How per-row connection counts are weighted before they are summed.
enum class WeightModel { binary = 0, product = 1, sqrt = 2, log1p = 3 };

/// True -> binary, False -> product; strings (any letter case) "binary",
/// "product", "sqrt", "log1p" and "log" (= log1p). Throws
/// std::invalid_argument for any other string.
WeightModel parse_weight_model(const std::variant<bool, std::string>& weight);

/// Per-row weight model over directed rows given transposed (p*p x n_rows).
/// Ordered: rows kept p*p wide (sqrt/log1p transform, binary/product raw).
/// Unordered: each row folded to choose_two(p) (A->B + B->A), then
/// transformed (binary: > 0 becomes 1). Returns the row block transposed
/// (K x n_rows). Throws std::logic_error when the row width does not match
/// n_codes, std::out_of_range when an unordered row is too short to fold.
arma::mat finalize_row_connections(const arma::mat& row_conn_t, int n_codes, bool ordered,
                                   WeightModel model);

/// Sum of the rows of finalize_row_connections: a vector of p*p (ordered) or
/// choose_two(p) entries (zeros for no rows). Throws as finalize.
arma::rowvec aggregate_row_connections(const arma::mat& row_conn_t, int n_codes, bool ordered,
                                       WeightModel model);

}  // namespace vorn
