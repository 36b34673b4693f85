// The display backends, built as a module that only the clipboard server loads: the display
// client libraries then cost nothing at start-up for every other command.
#pragma once

#include <string>
#include <vector>

#include "quillo_cli/clipboard/forms.h"
#include "quillo_cli/clipboard/serve.h"

struct DisplayBackends {
  std::string (*serveWayland)(const std::vector<Form>& forms, Readiness& readiness);
  std::string (*serveX11)(const std::vector<Form>& forms, Readiness& readiness);
};

// The module's one exported symbol.
inline constexpr char kDisplayBackendsSymbol[] = "quilloDisplayBackends";
