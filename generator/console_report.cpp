/*
 * Formats the console lines that console events and the finish print: the working notice, the
 * progress line, and the closing line with its optional statistics block. Each percentage comes
 * from percent.
 */
#include "console_report.h"

#include "messages.h"

namespace korvex {

int percent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        return 0;
    }
    // The quotient is taken first and then scaled, and the cast truncates toward zero. For
    // example, part 1 and whole 3 give 0.333 × 100 = 33.3, which prints as 33.
    return static_cast<int>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

void printWorking(std::FILE* console) { std::fputs(kWorking, console); }

void printProgress(std::FILE* console, const EncodeProgress& p) {
    // The first percentage is how much of NEW has been coded. The second is the delta's size so
    // far relative to that amount of NEW.
    std::fprintf(console, kProgressFormat, percent(p.newPos, p.newSize), static_cast<unsigned long>(p.deltaBytes),
                 percent(p.deltaBytes, p.newPos));
}

void printFinished(std::FILE* console, const EncodeStatistics& s, bool showStatistics) {
    std::fprintf(console, kFinishedFormat, static_cast<unsigned long>(s.deltaBytes), percent(s.deltaBytes, s.newSize));
    if (showStatistics) {
        std::fprintf(console, kStatNotFound, s.counts.notFound);
        std::fprintf(console, kStatFound, s.counts.found);
        std::fprintf(console, kStatFollow, s.counts.follow);
        std::fprintf(console, kStatPartial, s.counts.partial);
        std::fprintf(console, kStatTotal, s.counts.total);
    }
}

}  // namespace korvex
