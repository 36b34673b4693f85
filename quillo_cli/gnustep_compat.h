// What the Apple files call that GNUstep lacks; the GNUstep build includes this before each of
// them, and macOS never sees it.
#pragma once

#import <AppKit/AppKit.h>

@interface NSPasteboard (QuilloGNUstep)
// Empties the pasteboard: no types are left until the next setString:forType: or
// setData:forType:, which declares its own type first.
- (NSInteger)clearContents;
@end

@interface NSFileManager (QuilloGNUstep)
// The directories NSSearchPathForDirectoriesInDomains gives, as file URLs.
- (NSArray*)URLsForDirectory:(NSSearchPathDirectory)directory inDomains:(NSSearchPathDomainMask)domains;
@end
