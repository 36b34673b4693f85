// Standard output through one large buffer: rows are appended and written in big blocks.
#pragma once

#include <string_view>

// Appends bytes to the output buffer, writing the buffer out whenever it fills.
void out(std::string_view bytes);
void out(char c);

// Writes out whatever is buffered. A write error fails with
// "could not write output: " and the system's reason.
void flushOut();
