// The entry point of the display backends module: the C interface over the two backends.
#include "quillo_cli/clipboard/backends.h"

#include <cstring>
#include <string>
#include <vector>

#include "quillo_cli/clipboard/wayland.h"
#include "quillo_cli/clipboard/x11.h"

namespace {

template <std::string (*serve)(const std::vector<Form>&, Readiness&)>
int serveForms(const QuilloForm* forms, size_t count, QuilloReadiness* readiness, char* reason, size_t reasonSize) {
  std::vector<Form> list;
  for (size_t i = 0; i < count; ++i)
    list.push_back({{forms[i].type, forms[i].typeLength}, {forms[i].bytes, forms[i].size}});
  const std::string why = serve(list, *readiness);
  if (why.empty()) return 0;
  if (reasonSize > 0) {
    const size_t size = std::min(why.size(), reasonSize - 1);
    std::memcpy(reason, why.data(), size);
    reason[size] = '\0';
  }
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuilloDisplayModule quilloDisplayModule = {
    QUILLO_DISPLAY_MODULE_VERSION, serveForms<serveWayland>, serveForms<serveX11>};
