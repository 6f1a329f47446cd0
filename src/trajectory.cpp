#include "vorn/trajectory.hpp"
