#pragma once

namespace tesk::config {

class CommonConfigLoader;

// Builds the logger's outputs from the logging keys of a settings file.
class LogConfiger
{
public:
    // Replaces every output of the logger (which must exist) by those the
    // loader's keys name: a log file, the console, then each syslog target,
    // all with the same per-message override, and starts them. Throws on a
    // bad level word, override entry, boolean, target or an output that
    // cannot open; the outputs registered until then are never started.
    static void configureLog(CommonConfigLoader* loader);
};

} // namespace tesk::config
