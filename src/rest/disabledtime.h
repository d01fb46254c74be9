#pragma once

namespace tesk::rest {

// One weekly window in which a scheduled activity is suppressed. Days run
// from 1 (Monday) to 7 (Sunday); toDay below fromDay wraps over the week's
// end. Minutes count from midnight, both ends included; they do not wrap.
struct DisabledTime
{
    int fromDay = 0;
    int toDay = 0;
    int fromMinute = 0;
    int toMinute = 0;
};

} // namespace tesk::rest
