// Module initialisation: the docstring, then each submodule created and filled
// in a fixed order. NB_MODULE provides the multi-phase definition (cached on
// first use) and turns registration failures into ImportError.
#include "bridge.hpp"

namespace {

nb::module_ add_submodule(nb::module_& root, const char* name, const char* doc) {
  return root.def_submodule(name, doc);
}

}  // namespace

NB_MODULE(_radozived, m) {
  m.attr("__doc__") = "radozived — Python bindings for libvorn ENA math primitives";

  nb::module_ adjacency =
      add_submodule(m, "adjacency", "Adjacency utilities: upper-triangle conversions, index helpers");
  register_adjacency(adjacency);

  nb::module_ normalization = add_submodule(m, "normalization", "Row-wise L2 normalization");
  register_normalization(normalization);

  nb::module_ modeling =
      add_submodule(m, "modeling", "ENA modeling: centering, correlation, node-position solvers");
  register_modeling(modeling);
  register_network_classes(m);

  nb::module_ accumulation = add_submodule(m, "accumulation", "Network accumulation primitives");
  register_accumulation(accumulation);

  nb::module_ rotation = add_submodule(
      m, "rotation",
      "Rotation primitives: SVD, deflation, orthogonal SVD, means rotation, generalized-rotation tail.");
  register_rotation_class(m);
  register_rotation(rotation);

  nb::module_ door = add_submodule(m, "door", "Door temporal pooling and EMA smoothing");
  register_door(door);

  nb::module_ trajectory =
      add_submodule(m, "trajectory", "Parametric curve fitting, derivatives, distance, and following");
  register_trajectory(trajectory);

  nb::module_ ccd = add_submodule(m, "ccd", "Cross-covariance decay window-size estimation");
  register_ccd(ccd);
}
