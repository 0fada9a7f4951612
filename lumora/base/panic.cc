#include "lumora/base/panic.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace lumora {

void Panic(std::string_view message) {
  std::string line = "panic: ";
  line.append(message);
  line.push_back('\n');
  // One write, no buffering, safe whatever state the stdio streams are in.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::abort();
}

}  // namespace lumora
