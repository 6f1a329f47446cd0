/*
 * Binds small helpers that convert between adjacency matrices, flat connection vectors and pair
 * labels. Arguments are copied into plain C++ or Armadillo values, the vorn routine runs without
 * the interpreter lock, and results are wrapped after it is retaken.
 */
#include "bridge.hpp"
#include "vorn/adjacency.hpp"

using namespace bridge;

void register_adjacency(nb::module_& m) {
  m.def("choose_two", [](int n) { return unlocked([&] { return vorn::choose_two(n); }); }, "n"_a,
        "Return n*(n-1)/2 (number of unique pairs in a set of n elements).");

  m.def(
      "connection_indices",
      [](int len, int row) {
        // from_umat turns Armadillo's unsigned indices into int64, NumPy's usual index type.
        return from_umat(unlocked([&] { return vorn::connection_indices(len, row); }));
      },
      "len"_a, "row"_a = -1,
      "Upper-triangle index pairs for an len×len matrix.\n"
      "row=-1: 2×k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices only");

  m.def(
      "code_connections",
      [](const F1& v) { return from_vec(unlocked([&] { return vorn::code_connections(to_row(v)); })); },
      "v"_a, "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).");

  m.def(
      "fold_directed_network",
      [](const F1& v) {
        return from_vec(unlocked([&] { return vorn::fold_directed_network(to_col(v)); }));
      },
      "v"_a,
      "Fold a directed n*n flat vector to upper-triangle by summing A→B + B→A.");

  m.def(
      "network_to_vector",
      [](const F2& x, bool full) {
        // to_mat copies so that x[i, j] stays element (i, j). A transposed view would avoid the
        // copy but exchange the two directions of a directed network.
        return from_vec(unlocked([&] { return vorn::network_to_vector(to_mat(x), full); }));
      },
      "x"_a, "full"_a = true,
      "Flatten an adjacency matrix to a vector.\n"
      "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected)");

  m.def(
      "connection_names",
      [](const StrList& v) { return unlocked([&] { return vorn::connection_names(v); }); }, "v"_a,
      "Return 'A & B' pair names for every upper-triangle position.\n"
      "Example: ['X','Y','Z'] → ['X & Y', 'X & Z', 'Y & Z']");
}
