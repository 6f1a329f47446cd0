#include "vorn/ccd.hpp"
