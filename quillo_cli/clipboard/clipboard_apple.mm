// The clipboard on macOS: AppKit's general pasteboard, whose server keeps the forms after copy
// has exited, so nothing has to stay behind to serve them.
#import <AppKit/AppKit.h>

#include "quillo_cli/clipboard/clipboard.h"
#include "quillo_cli/text.h"

// `bytes` as a string, whole: its length is given, so NUL characters stay, and an ill-formed
// sequence becomes U+FFFD instead of turning the whole string into nil.
static NSString* wholeString(std::string_view bytes) {
  std::string repaired;
  if (validUtf8Prefix(bytes) != bytes.size()) {
    repaired = decodeUtf8(bytes);
    bytes = repaired;
  }
  NSString* string = [[NSString alloc] initWithBytes:bytes.data() length:bytes.size() encoding:NSUTF8StringEncoding];
#if !__has_feature(objc_arc)
  [string autorelease];
#endif
  return string;
}

void putOnClipboard(const Entry& entry) {
  @autoreleasepool {
    NSPasteboard* pasteboard = [NSPasteboard generalPasteboard];
    [pasteboard clearContents];
    [pasteboard setString:wholeString(entry.text) forType:NSPasteboardTypeString];
    if (entry.rtf)
      [pasteboard setData:[NSData dataWithBytes:entry.rtf->data() length:entry.rtf->size()] forType:NSPasteboardTypeRTF];
    if (entry.html) [pasteboard setString:wholeString(*entry.html) forType:NSPasteboardTypeHTML];
  }
}
