#include "vorn/accumulation.hpp"
