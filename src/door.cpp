#include "vorn/door.hpp"
