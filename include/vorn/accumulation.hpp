#pragma once

#include <armadillo>

namespace vorn {}  // namespace vorn
