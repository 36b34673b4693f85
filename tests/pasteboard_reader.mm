// Reads the general pasteboard as another GNUstep application would: `types` lists its types, one
// a line; `text`, `rtf` or `html` writes that form's bytes (UTF-8 for the strings). Exit status 3
// when the pasteboard does not hold the form, 2 for a wrong argument.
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
