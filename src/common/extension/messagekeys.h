#pragma once

#include <QtCore/QString>

// The keys of the extension message that every module boundary shares: a
// call {"module", "mid", "input"} and its answer {"rc", "output", "error"}.
// The extension manager and the wire headers of the modules that arrived
// after it spell them here; the older wire headers keep their own copies.
namespace tesk::Extension::key {

inline QString module() { return QStringLiteral("module"); }
inline QString mid() { return QStringLiteral("mid"); }
inline QString input() { return QStringLiteral("input"); }
inline QString rc() { return QStringLiteral("rc"); }
inline QString output() { return QStringLiteral("output"); }
inline QString error() { return QStringLiteral("error"); }

} // namespace tesk::Extension::key
