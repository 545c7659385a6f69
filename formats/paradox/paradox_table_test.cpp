#include "formats/paradox/paradox_table.h"

#include <gtest/gtest.h>

TEST(ParadoxTable, Placeholder) {}
