/*
 * Formats a wall-clock reading as a sortable name; n of 1 or less adds nothing, 2 adds "-02".
 */
#include "core/time_id.h"

#include "core/strings.h"

namespace vesko {

std::string timeID(const Timestamp& t, int n) {
    CivilTime c = wallClock(t);
    std::string base = strf("%04lld%02d%02d-%02d%02d%02d", static_cast<long long>(c.year), c.month, c.day, c.hour,
                            c.minute, c.second);
    return n <= 1 ? base : strf("%s-%02d", base.c_str(), n);
}

}  // namespace vesko
