#pragma once

#include <QtCore/QString>

namespace tesk::core {

// Runs the core of a program's process on the calling thread, which must be
// the main thread with the application object created: loads the INI file at
// configPath, builds and starts the core, serves until SIGINT or SIGTERM
// (or a service thread ends) quits the event loop, then stops and deletes the
// core. Returns the process's exit status: 0 after a clean quit, 1 when the
// configuration, the construction, the start or a service thread failed (the
// failure's message is written to standard error), or the code a block asked
// the event loop to end with.
int runCore(const QString& configPath);

} // namespace tesk::core
