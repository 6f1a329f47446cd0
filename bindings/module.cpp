// Module initialisation: the docstring, then each submodule created and filled
// in a fixed order. NB_MODULE provides the multi-phase definition (cached on
// first use) and turns registration failures into ImportError.
#include "bridge.hpp"

NB_MODULE(_radozived, m) {
  m.attr("__doc__") = "radozived — Python bindings for libvorn ENA math primitives";

  nb::module_ adjacency =
      m.def_submodule("adjacency", "Adjacency utilities: upper-triangle conversions, index helpers");
  register_adjacency(adjacency);

  nb::module_ normalization = m.def_submodule("normalization", "Row-wise L2 normalization");
  register_normalization(normalization);

  nb::module_ modeling =
      m.def_submodule("modeling", "ENA modeling: centering, correlation, node-position solvers");
  register_modeling(modeling);
  register_network_classes(m);

  nb::module_ accumulation = m.def_submodule("accumulation", "Network accumulation primitives");
  register_accumulation(accumulation);

  nb::module_ rotation = m.def_submodule(
      "rotation",
      "Rotation primitives: SVD, deflation, orthogonal SVD, means rotation, generalized-rotation tail.");
  register_rotation_class(m);
  register_rotation(rotation);

  nb::module_ door = m.def_submodule("door", "Door temporal pooling and EMA smoothing");
  register_door(door);

  nb::module_ trajectory =
      m.def_submodule("trajectory", "Parametric curve fitting, derivatives, distance, and following");
  register_trajectory(trajectory);

  nb::module_ ccd = m.def_submodule("ccd", "Cross-covariance decay window-size estimation");
  register_ccd(ccd);
}
