// The failure routine and the integer-argument rule.
#include "quillo_cli/cli.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "quillo_cli/out.h"

void fail(std::string_view message) {
  // Whatever was already rendered goes out first; then the message as one block.
  flushOut();
  // Nothing is allocated here: this is also how running out of memory is reported.
  char newline = '\n';
  iovec pieces[2] = {{const_cast<char*>(message.data()), message.size()}, {&newline, 1}};
  int first = 0;
  while (first < 2) {
    ssize_t n = ::writev(STDERR_FILENO, pieces + first, 2 - first);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (; first < 2 && static_cast<size_t>(n) >= pieces[first].iov_len; ++first) n -= static_cast<ssize_t>(pieces[first].iov_len);
    if (first < 2) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + n;
      pieces[first].iov_len -= static_cast<size_t>(n);
    }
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
