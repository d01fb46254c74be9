#pragma once

namespace tesk::core {

// How the core's database is deployed, as "global/dbmode" holds it. The
// values are stored in configuration files and passed to the database module
// as numbers, so they never change.
enum class DbModeType : int {
    Pelion = 0,       // "pelion"
    Standalone = 1,   // "standalone": the core's own database
    Instance = 2,     // "instance": one instance of a deployment whose hub shares the work
    Impersistent = 3, // "impersistent": nothing kept beyond the run
    Shared = 4,       // "shared": one database for several cores
};

// The mode read from configuration; any other number is kept as it is.
constexpr DbModeType dbModeType(int mode)
{
    return static_cast<DbModeType>(mode);
}

// True where other cores use the same database and its server.
constexpr bool isSharedDbMode(DbModeType mode)
{
    return mode == DbModeType::Instance || mode == DbModeType::Shared;
}

} // namespace tesk::core
