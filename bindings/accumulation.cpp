/*
 * Exposes the co-occurrence accumulation routines to Python. Bindings that take arrays borrow or
 * copy them into Armadillo matrices, run the vorn routine inside unlocked() without the
 * interpreter lock, and build NumPy results once the lock is back. Code matrices go in as
 * transposed views, one context row per column, and results in that same layout give their buffer
 * to NumPy without a copy. Two bindings accept a Python decay function, whose wrapper retakes the
 * lock for the duration of a call. The two result classes are registered by a separate function,
 * which must have run before a binding returns one.
 */
#include "bridge.hpp"
#include "vorn/accumulation.hpp"

#include <string>
#include <utility>

using namespace bridge;

namespace {

// Keeps finished NumPy arrays as Python objects, so reading an attribute twice yields the same
// array instead of a new conversion. Creating, copying or destroying this struct changes reference
// counts and therefore needs the interpreter lock.
struct PyUnitNetworks {
  nb::object networks;
  nb::object row_networks;
};

// Follows the same scheme as PyUnitNetworks: because the stored array itself is handed out, a
// change made through one attribute read shows up in the next.
struct PyTensorNetworks {
  nb::object connection_counts;
  nb::object row_connection_counts;
};

}  // namespace

// nanobind finds the Python type of a returned struct in its registry at call time, so
// accumulate_unit_with_rows and apply_tensor_unit raise a TypeError on return if this has not run.
void register_network_classes(nb::module_& root) {
  // No constructor is bound, so Python code cannot create an instance itself, and the properties
  // have no setters.
  nb::class_<PyUnitNetworks>(root, "UnitNetworks",
                             "Result of accumulate_unit_with_rows.\n\n"
                             "Attributes\n"
                             "----------\n"
                             "networks     : ndarray 1-D — flat connection vector (p^2 or choose_two(p))\n"
                             "row_networks : ndarray 2-D — per-response-row p^2 connection matrix")
      .def_prop_ro("networks", [](const PyUnitNetworks& s) { return s.networks; })
      .def_prop_ro("row_networks", [](const PyUnitNetworks& s) { return s.row_networks; })
      .def("__repr__", [](const PyUnitNetworks& s) {
        // For 3 directed codes and 4 response rows this reads "networks len=9 row_networks=4x9",
        // since shape_text joins the dimensions with "x" and prints a lone dimension as it is.
        return "<UnitNetworks networks len=" + shape_text(s.networks) +
               " row_networks=" + shape_text(s.row_networks) + ">";
      });

  nb::class_<PyTensorNetworks>(root, "TensorNetworks",
                               "Result of apply_tensor_unit.\n\n"
                               "Attributes\n"
                               "----------\n"
                               "connection_counts     : ndarray 1-D — unit-level flat vector (p^2)\n"
                               "row_connection_counts : ndarray 2-D — per-response-row p^2 matrix")
      .def_prop_ro("connection_counts", [](const PyTensorNetworks& s) { return s.connection_counts; })
      .def_prop_ro("row_connection_counts",
                   [](const PyTensorNetworks& s) { return s.row_connection_counts; })
      .def("__repr__", [](const PyTensorNetworks& s) {
        return "<TensorNetworks connection_counts len=" + shape_text(s.connection_counts) +
               " row_connection_counts=" + shape_text(s.row_connection_counts) + ">";
      });
}

// The names and defaults listed after a lambda are matched to its parameters by position, so the
// two lists must be changed together. Anything that creates a Python object, such as from_mat or
// rows_from_transposed, has to stay outside the unlocked() body.
void register_accumulation(nb::module_& m) {
  m.def(
      "connection_matrix",
      [](const F1& ground, const F1& response, double response_weight, bool ordered) {
        // The library takes ordered before response_weight, the reverse of the lambda. bool and
        // double convert to each other implicitly, so swapping them would still compile and give
        // wrong numbers. The result is an ordinary (row, column) matrix, hence from_mat, which
        // copies it into row-major order.
        return from_mat(unlocked([&] {
          return vorn::connection_matrix(to_row(ground), to_row(response), ordered, response_weight);
        }));
      },
      "ground"_a, "response"_a, "response_weight"_a = 1.0, "ordered"_a = true,
      "Connection matrix for one ground+response event pair.\n"
      "ordered=True (directed):  ground→response cross-product\n"
      "ordered=False (undirected): symmetric outer-product");

  m.def(
      "accumulate_stanza",
      [](const F2& codes, int window_back, int window_forward, bool binary, bool ordered) {
        // Five rows of 4 codes are seen by the library as a 4x5 matrix; the undirected result is
        // 6x5, one column per row, and reaches Python as a 5x6 array over that same buffer.
        return rows_from_transposed(unlocked([&] {
          return vorn::accumulate_stanza(transposed_view(codes), window_back, window_forward, binary,
                                         ordered);
        }));
      },
      "codes"_a, "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true, "ordered"_a = false,
      "Stanza-window accumulation.\n"
      "ordered=False (default): upper-tri co-occurrences, returns (n_rows × choose_two(n_codes)).\n"
      "ordered=True: directed — focal row as response, prior window rows as ground,\n"
      "returns (n_rows × n_codes²). window_forward is ignored when ordered=True.");

  // noconvert() on out is essential: with conversion allowed, an array of another dtype or layout
  // would be replaced by a temporary, the sums would land there, and the caller's array would stay
  // unchanged. On keys it means that another integer width is refused instead of copied.
  m.def(
      "accumulate_stanza_into",
      [](const F2& codes, const I1& keys, W2 out, int window_back, int window_forward, bool binary,
         bool ordered) {
        // codes is read through a borrowed view while out is being written, so shared memory would
        // let early sums alter rows still to be read in later windows. If codes was converted to a
        // temporary, the test sees the temporary's memory and passes, which is correct because
        // that copy is unaffected by writes to out. Python receives a ValueError.
        if (overlaps(codes, out))
          throw std::invalid_argument("accumulate_stanza_into: out must not share memory with codes");
        // Borrows the memory of keys, so the array must not change while the lock is released.
        const arma::Col<arma::sword> key = to_icol(keys);
        unlocked([&] {
          // out_t sits directly on the caller's memory with a fixed size, so additions made to it
          // are the result and nothing is copied back. One column of out_t is one row of out: with
          // keys {0, -1, 0}, rows 0 and 2 are added to column 0 and row 1 to none.
          arma::mat out_t = transposed_target(out);
          vorn::accumulate_stanza_into(transposed_view(codes), key, out_t, window_back, window_forward, binary,
                                       ordered);
        });
      },
      "codes"_a, "keys"_a.noconvert(), "out"_a.noconvert(), "window_back"_a = 1, "window_forward"_a = 0,
      "binary"_a = true, "ordered"_a = false,
      "Stanza-window accumulation summed by key, in place.\n"
      "Adds row i of accumulate_stanza(codes, window_back, window_forward, binary, ordered)\n"
      "onto out[keys[i]] for every row with keys[i] >= 0, in row order; a row with a\n"
      "negative key counts in the others' windows but is credited to nothing.\n"
      "keys: int64 (n_rows,); out: float64, C-contiguous, writeable, (n_keys × K), where K\n"
      "is choose_two(n_codes), or n_codes² when ordered. Returns None.");

  m.def(
      "accumulate_stanza_slices",
      [](const F2& codes, const I1& bounds, const I1& cells, std::size_t n_units, std::size_t n_slices,
         const F2& axes, int window_back, int window_forward, bool binary) {
        // Both are borrowed views. bounds has one entry more than there are conversations: {0, 3,
        // 5} describes two, rows 0 to 2 and rows 3 to 4.
        const arma::Col<arma::sword> b = to_icol(bounds), c = to_icol(cells);
        vorn::SlicedNetworks r = unlocked([&] {
          return vorn::accumulate_stanza_slices(transposed_view(codes), b, c, n_units, n_slices, transposed_view(axes),
                                                window_back, window_forward, binary);
        });
        // r is deliberately not const, because both matrices are moved out and their buffers
        // adopted by NumPy. This happens after unlocked() has returned, since the owning capsules
        // are Python objects. With 2 units, 3 slices and 2 axes, the cells array is 6x5.
        return nb::make_tuple(rows_from_transposed(std::move(r.networks)), rows_from_transposed(std::move(r.cells)));
      },
      "codes"_a, "bounds"_a.noconvert(), "cells"_a.noconvert(), "n_units"_a, "n_slices"_a, "axes"_a,
      "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true,
      "Undirected stanza accumulation into (unit, time slice) cells, folded into unit networks.\n"
      "codes: (n_rows × n_codes), rows grouped by conversation: conversation c is rows\n"
      "bounds[c] .. bounds[c+1]-1 (int64; 0 first, never decreasing, n_rows last). Each\n"
      "conversation is accumulated on its own, as accumulate_stanza followed by window_forward\n"
      "rows of zeros, and row i is added onto cell cells[i] (int64, unit * n_slices + slice),\n"
      "in row order. axes: (K × D) with K = choose_two(n_codes). Returns (networks, cells):\n"
      "networks (n_units × K), each unit's cells added in slice order; cells\n"
      "(n_units * n_slices × D + 3), per cell its products with the axes, its squared length,\n"
      "1.0 where it has a nonzero weight (else 0.0) and its length (rescaled where the\n"
      "squares underflow or overflow). window_back >= 1 and window_forward >= 0, both bounded.");

  m.def(
      "row_connections",
      [](const F2& codes, bool binary) {
        // The inner call finishes, and the lock is held again, before rows_from_transposed creates
        // its capsule. A row of 4 codes gives 6 columns.
        return rows_from_transposed(
            unlocked([&] { return vorn::row_connections(transposed_view(codes), binary); }));
      },
      "codes"_a, "binary"_a = true,
      "Per-row upper-triangle co-occurrence.\n"
      "Each row is processed independently (no cross-row accumulation).\n"
      "Returns (n_rows × choose_two(n_codes)) matrix.");

  m.def(
      "rolling_window_sum",
      [](const F2& codes, int window_size) {
        // The library result has the shape of the transposed view, so adopting its buffer restores
        // the caller's shape. With window_size 2, a column holding 1, 2, 3 becomes 1, 3, 5; the
        // first row has no predecessor to add.
        return rows_from_transposed(
            unlocked([&] { return vorn::rolling_window_sum(transposed_view(codes), window_size); }));
      },
      "codes"_a, "window_size"_a = 1,
      "Rolling backward window sum of a raw code matrix.\n"
      "Row k = sum of rows [max(0, k - window_size + 1), k].\n"
      "Returns matrix of same shape as input.");

  m.def(
      "flat_index",
      [](const IntList& indices, const IntList& dims) {
        // Both lists are already C++ vectors here, so no Python object is touched while the lock
        // is released. nanobind converts the returned number after the lambda ends.
        return unlocked([&] { return vorn::flat_index(indices, dims); });
      },
      "indices"_a, "dims"_a,
      "Linear index into a column-major multi-dimensional array (equivalent to sub2ind with "
      "Fortran/column-major ordering).");

  // The wrapper captures decay_fn by reference. A captured copy would be a Python reference inside
  // vorn::DecayFn, and copying or destroying that object during the unlocked run would change a
  // reference count without the lock.
  m.def(
      "accumulate_unit",
      [](const F2& codes, const IntList& unit_rows, nb::object decay_fn, bool ordered) {
        // Called from the unlocked routine: the lock is held only for the Python call.
        const vorn::DecayFn decay = [&decay_fn](const arma::vec& distances) {
          // Declared first so that it is destroyed last: the temporary distance array and the
          // callback's result are released while the lock is still held. cast_col copies the
          // weights, so the returned vector does not depend on a Python object. An exception
          // raised by decay_fn travels through the library as a C++ exception and surfaces from
          // unlocked() with the lock held.
          nb::gil_scoped_acquire locked;
          return cast_col(decay_fn(vec_object(distances)));
        };
        return from_vec(
            unlocked([&] { return vorn::accumulate_unit(transposed_view(codes), unit_rows, decay, ordered); }));
      },
      "codes"_a, "unit_rows"_a, "decay_fn"_a, "ordered"_a = false,
      "Ground/response accumulation for one unit.\n\n"
      "Parameters\n"
      "----------\n"
      "codes     : ndarray (n_context_rows x n_codes)\n"
      "unit_rows : list[int]  0-based row indices belonging to this unit\n"
      "decay_fn  : callable(distances: ndarray 1-D) -> ndarray 1-D\n"
      "            Maps distance vector to weight vector.\n"
      "ordered   : bool  True = directed full matrix, False = undirected upper-tri\n\n"
      "Returns ndarray 1-D — flat connection vector.");

  m.def(
      "accumulate_unit_with_rows",
      [](const F2& codes, const IntList& unit_rows, nb::object decay_fn, bool ordered) {
        // Unlike the callback of accumulate_unit, this one receives the response row and the
        // ground row indices, not distances. index_object copies the unsigned indices into a
        // signed int64 array, which Python code can use directly for indexing.
        const vorn::RowDecayFn decay = [&decay_fn](int unit_row, const arma::uvec& ground) {
          nb::gil_scoped_acquire locked;
          return cast_col(decay_fn(unit_row, index_object(ground)));
        };
        const vorn::UnitNetworks r = unlocked([&] {
          return vorn::accumulate_unit_with_rows(transposed_view(codes), unit_rows, decay, ordered);
        });
        // row_networks comes back with response rows as matrix rows, so it goes through
        // mat_object, which reorders and copies. Using rows_from_transposed here would swap the
        // two dimensions.
        return PyUnitNetworks{vec_object(r.networks), mat_object(r.row_networks)};
      },
      "codes"_a, "unit_rows"_a, "decay_fn"_a, "ordered"_a = false,
      "Ground/response accumulation for one unit, returning per-row connection data.\n\n"
      "decay_fn : callable(unit_row: int, ground_indices: ndarray int64 1-D) -> ndarray float64 1-D\n"
      "Returns UnitNetworks with .networks (1-D) and .row_networks (2-D).");

  m.def(
      "apply_tensor_unit",
      [](const F1& tensor, const IntList& dims, const IntList& dims_sender, const IntList& dims_receiver,
         const IntList& dims_mode, const I2& context_lookup, const IntList& unit_rows, const F2& codes,
         const F1& times, bool ordered) {
        // tensor, context_lookup and times are copied, and the int32 lookup is widened to
        // Armadillo's signed word, while codes is only borrowed. The temporaries last until the
        // library call has returned.
        const vorn::TensorNetworks r = unlocked([&] {
          return vorn::apply_tensor_unit(to_col(tensor), dims, dims_sender, dims_receiver, dims_mode,
                                         to_imat(context_lookup), unit_rows, transposed_view(codes),
                                         to_col(times), ordered);
        });
        return PyTensorNetworks{vec_object(r.connection_counts), mat_object(r.row_connection_counts)};
      },
      "tensor"_a, "dims"_a, "dims_sender"_a, "dims_receiver"_a, "dims_mode"_a, "context_lookup"_a,
      "unit_rows"_a, "codes"_a, "times"_a, "ordered"_a = true,
      "Tensor-based multi-modal accumulation for one unit.\n\n"
      "tensor         : ndarray 1-D  flat column-major tensor of weights/windows\n"
      "dims           : list[int]    shape of the tensor\n"
      "dims_sender    : list[int]    tensor axis indices for sender factors\n"
      "dims_receiver  : list[int]    tensor axis indices for receiver factors\n"
      "dims_mode      : list[int]    tensor axis indices for mode factors\n"
      "context_lookup : ndarray int32 2-D  (n_rows x n_factors) factor indices\n"
      "unit_rows      : list[int]    0-based response-row indices for this unit\n"
      "codes          : ndarray 2-D  (n_rows x n_codes) code matrix\n"
      "times          : ndarray 1-D  timestamp per context row\n"
      "ordered        : bool         True = directed, False = undirected upper-tri\n\n"
      "Returns TensorNetworks with .connection_counts (1-D) and .row_connection_counts (2-D).\n\n"
      "When dims=[2] and tensor holds the two elements [weight, window], a simplified\n"
      "single-weight/window path is used.");

  m.def(
      "aggregate_row_connections",
      [](const F2& row_conn, int n_codes, bool ordered, const BoolOrStr& weight) {
        // weight is already a bool or a std::string, so parsing it needs no lock. Weighting
        // precedes the sum: under 'sqrt', rows holding 4 and 9 contribute 2 + 3 = 5, not the root
        // of 13.
        return from_vec(unlocked([&] {
          return vorn::aggregate_row_connections(transposed_view(row_conn), n_codes, ordered,
                                                 vorn::parse_weight_model(weight));
        }));
      },
      "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary",
      "Aggregate apply_tensor_unit's row_connection_counts into a unit vector,\n"
      "applying the weight model to each response row before the sum (so 'binary'\n"
      "counts the response rows in which a connection occurs).\n\n"
      "row_conn : ndarray 2-D  (n_response_rows x n_codes^2) per-row directed counts\n"
      "n_codes  : int          number of codes p\n"
      "ordered  : bool         True = directed p^2 rows; False = fold each row to choose(p,2)\n"
      "weight   : str | bool   'binary' (unordered: clamp to 1; ordered: raw counts),\n"
      "                        'product' (raw counts), 'sqrt', 'log1p' (alias 'log');\n"
      "                        a bool is the legacy binary flag (True = 'binary',\n"
      "                        False = 'product')\n\n"
      "Returns a 1-D ndarray of length p^2 (ordered) or choose(p,2) (unordered).");

  m.def(
      "finalize_row_connections",
      [](const F2& row_conn, int n_codes, bool ordered, const BoolOrStr& weight) {
        // Takes the same inputs as aggregate_row_connections but keeps one column per response
        // row, so the buffer can be adopted. In the 'sqrt' case of 4 and 9 the caller gets 2 and 3
        // separately. Unordered rows for 3 codes shrink from 9 entries to 3.
        return rows_from_transposed(unlocked([&] {
          return vorn::finalize_row_connections(transposed_view(row_conn), n_codes, ordered,
                                                vorn::parse_weight_model(weight));
        }));
      },
      "row_conn"_a, "n_codes"_a, "ordered"_a = false, "weight"_a = "binary",
      "Per-row step of aggregate_row_connections (fold + weight model) without\n"
      "the sum; its rows sum to aggregate_row_connections.\n\n"
      "Returns a 2-D ndarray (n_response_rows x p^2 ordered, or x choose(p,2)).");
}
