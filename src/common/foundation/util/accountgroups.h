#pragma once

#include <QtCore/QByteArray>

#include <sys/types.h>

#include <vector>

namespace tesk {

// The groups whose rights the processes of a system account hold: its
// primary group first, then every group that names the account as a member.
// Reads the system's group database; any thread.
std::vector<gid_t> accountGroups(const QByteArray& name, gid_t primaryGroup);

} // namespace tesk
