#pragma once

// GNU-mode preprocessors (moc's among them) predefine "linux" as 1, which
// would turn the enumerator below into a number.
#ifdef linux
#undef linux
#endif

namespace tesk::update {

// The platform an engine package is built for.
enum class PackagePlatform : int {
    any = 0,
    linux = 1,
    windows = 2,
    wine = 3,
    mac = 4,
};

} // namespace tesk::update
