#include <gtest/gtest.h>
#include "tavoInt.h"
