// The precompiled header of the test programs: the standard headers of the
// libraries' one, and GoogleTest's, which nearly every test file includes.
#include "qb_pch_std.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
