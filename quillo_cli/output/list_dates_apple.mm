// List dates through Foundation's NSDateFormatter: the user's locale, calendar and time zone.
#import <Foundation/Foundation.h>

#include "quillo_cli/output/dates.h"
#include "quillo_cli/output/list_dates.h"

// The formatter is held as a plain pointer that owns one reference, so that the header stays C++.
ListDates::ListDates() {
  @autoreleasepool {
    NSDateFormatter* formatter = [[NSDateFormatter alloc] init];
    [formatter setDateFormat:@"MM-dd HH:mm"];
#if __has_feature(objc_arc)
    this->formatter = (__bridge_retained void*)formatter;
#else
    this->formatter = formatter;  // the reference from alloc
#endif
  }
}

ListDates::~ListDates() {
#if __has_feature(objc_arc)
  NSDateFormatter* formatter = (__bridge_transfer NSDateFormatter*)this->formatter;
  (void)formatter;  // released as it goes out of scope
#else
  [static_cast<NSDateFormatter*>(this->formatter) release];
#endif
}

std::string listDate(const ListDates& dates, double date) {
  @autoreleasepool {
    NSDateFormatter* formatter = (__bridge NSDateFormatter*)dates.formatter;
    // Held within the years 1 to 9999 as everywhere else, so that NaN and infinities still
    // give a date.
    NSDate* instant = [NSDate dateWithTimeIntervalSince1970:static_cast<double>(clampedSeconds(date))];
    NSString* text = [formatter stringFromDate:instant];
    return text ? std::string([text UTF8String]) : std::string();
  }
}
