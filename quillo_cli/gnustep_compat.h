// What the Apple files of the program call that GNUstep's Foundation lacks; the GNUstep build
// includes this before each of them, and macOS never sees it. The pasteboard module's own shims
// are in clipboard/gnustep_pasteboard_compat.h.
#pragma once

#import <Foundation/Foundation.h>

@interface NSFileManager (QuilloGNUstep)
// The directories NSSearchPathForDirectoriesInDomains gives, as file URLs.
- (NSArray*)URLsForDirectory:(NSSearchPathDirectory)directory inDomains:(NSSearchPathDomainMask)domains;
@end
