// The failure routine and the integer-argument rule.
#include "quillo_cli/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "quillo_cli/out.h"

void fail(std::string_view message) {
  // Whatever was already rendered goes out first; then the message as one block.
  flushOut();
  std::string line(message);
  line += '\n';
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  std::exit(1);
}

std::optional<int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(value, digit, &value)
                 : __builtin_add_overflow(value, digit, &value))
      return std::nullopt;
  }
  return value;
}

int64_t intFlag(std::string_view name, std::vector<std::string>& arguments, int64_t fallback) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != name) continue;
    std::optional<int64_t> value;
    if (i + 1 < arguments.size()) value = parseInteger(arguments[i + 1]);
    if (!value) fail(std::string(name) + " needs a number");
    arguments.erase(arguments.begin() + static_cast<ptrdiff_t>(i),
                    arguments.begin() + static_cast<ptrdiff_t>(i) + 2);
    return *value;
  }
  return fallback;
}

std::vector<std::string> arguments;
bool json = false;
int64_t limit = 20;
