// Windows tells a thread its processor time but not how long it waited for
// a processor, so nothing is reported.
#include "platform/thread.h"

namespace orvik::platform {

bool read_own_schedule(ScheduleTimes& /*times*/) { return false; }

}  // namespace orvik::platform
