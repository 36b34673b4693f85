// The pasteboard module: AppKit's general pasteboard, whose server keeps the forms after copy has
// exited, so nothing has to stay behind to serve them. Only copy loads it.
#import <AppKit/AppKit.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "quillo_cli/clipboard/pasteboard.h"

namespace {

// `bytes`, well-formed UTF-8, as a string, whole: its length is given, so NUL characters stay; and
// a leading U+FEFF, which NSString takes for a byte-order mark and drops, is put back. It goes in
// through a format: a string made of its code unit drops it again, at least on GNUstep.
NSString* wholeString(std::string_view bytes) {
  NSString* string = [[NSString alloc] initWithBytes:bytes.data() length:bytes.size() encoding:NSUTF8StringEncoding];
#if !__has_feature(objc_arc)
  [string autorelease];
#endif
  if (!string) [NSException raise:NSInvalidArgumentException format:@"a form is not UTF-8"];
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (bytes.starts_with(kMark) && ([string length] == 0 || [string characterAtIndex:0] != 0xFEFF)) {
    NSMutableString* marked = [NSMutableString stringWithCapacity:[string length] + 1];
    [marked appendFormat:@"%C", static_cast<unichar>(0xFEFF)];
    [marked appendString:string];
    string = marked;
  }
  return string;
}

void copyReason(const std::string& why, char* reason, size_t reasonSize) {
  if (reasonSize == 0) return;
  const size_t size = std::min(why.size(), reasonSize - 1);
  std::memcpy(reason, why.data(), size);
  reason[size] = '\0';
}

// AppKit reports a pasteboard it cannot reach, among other faults, by raising an exception: it
// ends here as a reason, never as an abort. The forms are made before the pasteboard is touched.
int put(const QuilloForm* forms, size_t count, char* reason, size_t reasonSize) {
  @autoreleasepool {
    @try {
      NSString* text = nil;
      NSString* html = nil;
      NSData* rtf = nil;
      for (size_t i = 0; i < count; ++i) {
        const std::string_view type(forms[i].type, forms[i].typeLength), bytes(forms[i].bytes, forms[i].size);
        if (type == "text") text = wholeString(bytes);
        else if (type == "html") html = wholeString(bytes);
        else if (type == "rtf") rtf = [NSData dataWithBytes:bytes.data() length:bytes.size()];
      }
      if (!text) [NSException raise:NSInvalidArgumentException format:@"no text to put on the pasteboard"];
      NSPasteboard* pasteboard = [NSPasteboard generalPasteboard];
      // Where the pasteboard server cannot be reached (copy run outside the graphical login),
      // AppKit may answer nil instead of raising, and every message after would vanish unsaid.
      if (!pasteboard) [NSException raise:NSGenericException format:@"the pasteboard server cannot be reached"];
      [pasteboard clearContents];
      const BOOL taken = [pasteboard setString:text forType:NSPasteboardTypeString] &&
                         (!rtf || [pasteboard setData:rtf forType:NSPasteboardTypeRTF]) &&
                         (!html || [pasteboard setString:html forType:NSPasteboardTypeHTML]);
      if (!taken) [NSException raise:NSGenericException format:@"the pasteboard did not take every form"];
      return 0;
    } @catch (NSException* exception) {
      NSString* why = [exception reason] ? [exception reason] : [exception name];
      copyReason([why UTF8String] ? [why UTF8String] : "an exception without a description", reason, reasonSize);
      return 1;
    }
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuilloPasteboardModule quilloPasteboardModule = {
    QUILLO_PASTEBOARD_MODULE_VERSION, put};
