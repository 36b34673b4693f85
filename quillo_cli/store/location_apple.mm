// The history database below the user's application-support directory, as Foundation names it.
#import <Foundation/Foundation.h>

#include "quillo_cli/cli.h"
#include "quillo_cli/store/location.h"

std::string historyDatabasePath() {
  @autoreleasepool {
    NSArray* directories = [[NSFileManager defaultManager] URLsForDirectory:NSApplicationSupportDirectory
                                                                  inDomains:NSUserDomainMask];
    if ([directories count] == 0) fail("cannot find the application-support directory");
    NSURL* file = [[directories objectAtIndex:0] URLByAppendingPathComponent:@"Quillo/history.sqlite"];
    // The plain path: no scheme, no percent escapes.
    return std::string([[file path] UTF8String]);
  }
}
