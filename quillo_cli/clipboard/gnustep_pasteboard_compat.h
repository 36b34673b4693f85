// What the pasteboard module calls that GNUstep's AppKit lacks; the GNUstep build includes this
// before the module's Apple file, and macOS never sees it.
#pragma once

#import <AppKit/AppKit.h>

@interface NSPasteboard (QuilloGNUstep)
// Empties the pasteboard: no types are left until the next setString:forType: or
// setData:forType:, which declares its own type first.
- (NSInteger)clearContents;
@end
