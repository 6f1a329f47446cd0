#include "vorn/rotation.hpp"
