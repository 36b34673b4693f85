// The clipboard on macOS: the entry handed to the pasteboard module, which alone loads AppKit.
#include <string>
#include <string_view>
#include <vector>

#include "quillo_cli/cli.h"
#include "quillo_cli/clipboard/clipboard.h"
#include "quillo_cli/clipboard/module.h"
#include "quillo_cli/clipboard/pasteboard.h"
#include "quillo_cli/text.h"

namespace {

// `bytes` as well-formed UTF-8: itself, or its repair in `repaired`. An ill-formed sequence becomes
// U+FFFD rather than turning a whole form into nothing; a large text is copied only if it must be.
std::string_view wellFormed(std::string_view bytes, std::string& repaired) {
  if (validUtf8Prefix(bytes) == bytes.size()) return bytes;
  repaired = decodeUtf8(bytes);
  return repaired;
}

}  // namespace

void putOnClipboard(const Entry& entry) {
  std::string reason;
  const auto* module = static_cast<const QuilloPasteboardModule*>(
      loadModule(QUILLO_PASTEBOARD_MODULE, QUILLO_PASTEBOARD_MODULE_INSTALLED, QUILLO_PASTEBOARD_MODULE_SYMBOL,
                 QUILLO_PASTEBOARD_MODULE_VERSION, "pasteboard module", "pasteboard module", reason));
  if (!module) fail("copy: " + reason);
  std::string repairedText, repairedHtml;
  const std::string_view text = wellFormed(entry.text, repairedText);
  const std::string_view html = entry.html ? wellFormed(*entry.html, repairedHtml) : std::string_view();
  std::vector<QuilloForm> forms = {{"text", 4, text.data(), text.size()}};
  if (entry.rtf) forms.push_back({"rtf", 3, entry.rtf->data(), entry.rtf->size()});
  if (entry.html) forms.push_back({"html", 4, html.data(), html.size()});
  char why[512] = "";
  if (module->put(forms.data(), forms.size(), why, sizeof why) != 0)
    fail("copy: cannot put the entry on the pasteboard: " + std::string(why));
}
