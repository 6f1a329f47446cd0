#include "vorn/stats.hpp"
