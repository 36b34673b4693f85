// Reads the general pasteboard as another GNUstep application would: `types` lists its types, one
// a line; `text`, `rtf` or `html` writes that form's bytes (UTF-8 for the strings). Exit status 3
// when the pasteboard does not hold the form, 2 for a wrong argument.
// `text-units` and `html-units` write the UTF-16 code units of the string as the pasteboard holds
// it, in hex: GNUstep's own string reading drops a leading U+FEFF, which the pasteboard keeps.
#import <AppKit/AppKit.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* form = argv[1];
  @autoreleasepool {
    NSPasteboard* pasteboard = [NSPasteboard generalPasteboard];
    if (strcmp(form, "types") == 0) {
      // The server answers with a proxy that cannot be iterated; a copy can.
      NSArray* types = [NSArray arrayWithArray:[pasteboard types]];
      for (NSString* type in types) printf("%s\n", [type UTF8String]);
      return 0;
    }
    if (strcmp(form, "text-units") == 0 || strcmp(form, "html-units") == 0) {
      NSData* data = [pasteboard dataForType:form[0] == 't' ? NSPasteboardTypeString : NSPasteboardTypeHTML];
      if (!data) return 3;
      // A serialized string: 0, the width of its characters (1 or 2 bytes), its length in
      // characters (4 bytes, big-endian; one-byte characters count a closing NUL), then the
      // characters in the machine's order.
      const unsigned char* p = static_cast<const unsigned char*>([data bytes]);
      const size_t size = [data length];
      if (size < 6 || p[0] != 0 || (p[1] != 1 && p[1] != 2)) return 4;
      const size_t count = size_t{p[2]} << 24 | size_t{p[3]} << 16 | size_t{p[4]} << 8 | p[5];
      if (size < 6 + count * p[1]) return 4;
      const size_t shown = p[1] == 1 && count > 0 ? count - 1 : count;
      for (size_t i = 0; i < shown; ++i) {
        unichar unit = p[6 + i];
        if (p[1] == 2) memcpy(&unit, p + 6 + 2 * i, 2);
        printf("%s%04X", i ? " " : "", unit);
      }
      return 0;
    }
    NSData* bytes = nil;
    if (strcmp(form, "rtf") == 0) {
      bytes = [pasteboard dataForType:NSPasteboardTypeRTF];
    } else {
      NSString* type = strcmp(form, "text") == 0 ? NSPasteboardTypeString
                       : strcmp(form, "html") == 0 ? NSPasteboardTypeHTML : nil;
      if (!type) return 2;
      bytes = [[pasteboard stringForType:type] dataUsingEncoding:NSUTF8StringEncoding];
    }
    if (!bytes) return 3;
    fwrite([bytes bytes], 1, [bytes length], stdout);
  }
  return 0;
}
