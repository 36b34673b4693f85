// The AppKit methods GNUstep lacks that the pasteboard module calls, and types declared before
// data is set for them, as macOS does on the way.
#include "quillo_cli/clipboard/gnustep_pasteboard_compat.h"

#include <objc/runtime.h>

@implementation NSPasteboard (QuilloGNUstep)

- (NSInteger)clearContents {
  return [self declareTypes:[NSArray array] owner:nil];
}

// GNUstep refuses data for a type that was not declared first; macOS declares it on the way.
// setString:forType: comes through here too.
- (BOOL)quilloDeclaringSetData:(NSData*)data forType:(NSString*)type {
  // -types answers with a proxy from the pasteboard server; only a copy can be searched safely.
  NSArray* declared = [NSArray arrayWithArray:[self types]];
  if (![declared containsObject:type]) [self addTypes:[NSArray arrayWithObject:type] owner:nil];
  return [self quilloDeclaringSetData:data forType:type];  // the original, after the exchange
}

// GNUstep also logs, through NSLog, the faults it reports by answering nil; copy says what went
// wrong itself, in one line, so the module keeps GNUstep's log quiet.
static void quietLog(NSString*) {}

+ (void)load {
  _NSLog_printf_handler = quietLog;
  method_exchangeImplementations(class_getInstanceMethod(self, @selector(setData:forType:)),
                                 class_getInstanceMethod(self, @selector(quilloDeclaringSetData:forType:)));
}

@end
