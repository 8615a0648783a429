/*
 * Checks the CRC-32 routine against the well-known check value for "123456789".
 */
#include <gtest/gtest.h>

#include "crc32.h"

TEST(Crc32, KnownAnswer) { EXPECT_EQ(kvx::crc32String("123456789"), 0xCBF43926u); }
