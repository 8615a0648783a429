/*
 * Prints the producer line and the progress bar to the chosen console stream in the formats from
 * messages.h, passing the producer text through printable first.
 */
#include "console_job.h"

#include "messages.h"
#include "terminal_text.h"

namespace korply {

void ConsoleJob::producerRead(const std::string& text) {
    std::fprintf(console_, kProducerFormat, printable(text).c_str());
}

void ConsoleJob::progressBegin() {
    std::fprintf(console_, kProgressBar);
    std::fprintf(console_, kProgressStart);
}

void ConsoleJob::progressStep() { std::fputc(kProgressMark, console_); }

void ConsoleJob::progressEnd() { std::fputc('\n', console_); }

}  // namespace korply
