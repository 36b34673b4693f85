// Every shim the GNUstep build needs to run the Apple files unchanged: the AppKit and Foundation
// methods GNUstep lacks, and types declared before data is set for them.
#include "quillo_cli/gnustep_compat.h"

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

+ (void)load {
  method_exchangeImplementations(class_getInstanceMethod(self, @selector(setData:forType:)),
                                 class_getInstanceMethod(self, @selector(quilloDeclaringSetData:forType:)));
}

@end

@implementation NSFileManager (QuilloGNUstep)

- (NSArray*)URLsForDirectory:(NSSearchPathDirectory)directory inDomains:(NSSearchPathDomainMask)domains {
  NSArray* paths = NSSearchPathForDirectoriesInDomains(directory, domains, YES);
  NSMutableArray* urls = [NSMutableArray arrayWithCapacity:[paths count]];
  for (NSString* path in paths) [urls addObject:[NSURL fileURLWithPath:path isDirectory:YES]];
  return urls;
}

@end
