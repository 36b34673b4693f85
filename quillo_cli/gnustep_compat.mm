// The Foundation methods GNUstep lacks that the program's Apple files call.
#include "quillo_cli/gnustep_compat.h"

@implementation NSFileManager (QuilloGNUstep)

- (NSArray*)URLsForDirectory:(NSSearchPathDirectory)directory inDomains:(NSSearchPathDomainMask)domains {
  NSArray* paths = NSSearchPathForDirectoriesInDomains(directory, domains, YES);
  NSMutableArray* urls = [NSMutableArray arrayWithCapacity:[paths count]];
  for (NSString* path in paths) [urls addObject:[NSURL fileURLWithPath:path isDirectory:YES]];
  return urls;
}

@end
