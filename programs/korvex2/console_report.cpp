/*
 * Turns the library's generation reports into korvex2's console lines, using the format strings
 * from messages.h. Each progress line begins with a carriage return, so it overwrites the one
 * before it. The finished line closes that line, and every percentage goes through percent.
 */
#include "console_report.h"

#include "messages.h"

namespace korvex {

int percent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        return 0;
    }
    // The division is done in double, so part times 100 cannot overflow 64 bits. For example, 1 of
    // 3 gives 33.33..., which the cast truncates to 33.
    return static_cast<int>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

void printWorking(std::FILE* console) { std::fputs(kWorking, console); }

void printProgress(std::FILE* console, const kvx::GenerateProgress& p) {
    std::fprintf(console, kProgressFormat, percent(p.newDone, p.newSize), static_cast<unsigned long>(p.deltaBytes),
                 percent(p.deltaBytes, p.newDone));
}

void printFinished(std::FILE* console, const kvx::GenerateProgress& end, const kvx::GenerateStatistics& s,
                   bool showStatistics) {
    std::fprintf(console, kFinishedFormat, static_cast<unsigned long>(end.deltaBytes),
                 percent(end.deltaBytes, end.newSize));
    if (showStatistics) {
        std::fprintf(console, kStatNotFound, static_cast<long>(s.notFound));
        std::fprintf(console, kStatFound, static_cast<long>(s.found));
        std::fprintf(console, kStatFollow, static_cast<long>(s.follow));
        std::fprintf(console, kStatPartial, static_cast<long>(s.partial));
        std::fprintf(console, kStatTotal, static_cast<long>(s.total));
    }
}

}  // namespace korvex
