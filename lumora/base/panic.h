// Stopping the process on a programming error.
//
// For conditions that ordinary input cannot reach (an adapter without a recorder, an unsupported
// constraint kind, a null destination). Bad data is an `Error`, never a panic.
#pragma once

#include <string_view>

namespace lumora {

// Writes "panic: <message>" and a newline to standard error and aborts. Never returns.
[[noreturn]] void Panic(std::string_view message);

}  // namespace lumora
