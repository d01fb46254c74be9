/*
 * Asks the C library for an account's groups, enlarging the buffer until the list fits.
 */
#include "common/foundation/util/accountgroups.h"

#include <grp.h>

namespace tesk {

std::vector<gid_t> accountGroups(const QByteArray& name, gid_t primaryGroup)
{
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (::getgrouplist(name.constData(), primaryGroup, groups.data(), &count) < 0) {
        // count now holds the number needed.
        groups.resize(static_cast<size_t>(count) + 1);
        count = static_cast<int>(groups.size());
    }
    // On success count holds the number found, so the unused tail is cut.
    groups.resize(static_cast<size_t>(count));
    return groups;
}

} // namespace tesk
