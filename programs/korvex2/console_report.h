// korvex2's drawing of a generation's reports: the progress line, the line
// that ends it and the statistics block, exactly as the program prints them
// from the library's reports (kvx::generate).
#pragma once

#include <cstdint>
#include <cstdio>

#include "kvx/kvx.hpp"

namespace korvex {

// Percentages of the progress lines: the quotient first, then times 100,
// truncated toward zero; 0 where the divisor is 0.
int percent(std::uint64_t part, std::uint64_t whole);

// "Working..." before the first progress line.
void printWorking(std::FILE* console);
void printProgress(std::FILE* console, const kvx::GenerateProgress& progress);
// The last progress line, from where the coding ended, and, when asked,
// the statistics.
void printFinished(std::FILE* console, const kvx::GenerateProgress& end, const kvx::GenerateStatistics& statistics,
                   bool showStatistics);

}  // namespace korvex
