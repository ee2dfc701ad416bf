#include <gtest/gtest.h>
#include "orvell/attributes.h"
TEST(Placeholder, X) {}
