#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The codes "HandleLocalFile" writes under its "error" option.
inline const QString LOCAL_FILE_DISABLED = QStringLiteral("DISABLED");
inline const QString LOCAL_FILE_AMBIGUOUS = QStringLiteral("AMBIGUOUS");
inline const QString LOCAL_FILE_SIZE = QStringLiteral("SIZE");
inline const QString LOCAL_FILE_REFUSED = QStringLiteral("LOCAL");
// Appended to the "output" name for the checked file's canonical path.
inline const QString LOCAL_FILE_PATH_SUFFIX = QStringLiteral(".path");

// "HandleLocalFile": the gate of a request that names a file on the
// server's own disk ("file", percent-encoded as the client sent it) instead
// of carrying a body. It neither reads nor registers the file.
//
// With no path it does nothing (true). With one it refuses ("error" gets a
// code) when local files are off ("DISABLED"), when the request carries body
// data as well ("AMBIGUOUS", on the default transition: the output is not
// written), when the first body piece cannot be read ("LOCAL"), and when the
// path fails a check: its canonical form must exist, lie inside "paths"
// ("whitelist" true) or outside them (false), the given path must be
// absolute, name a regular file of at most "max_size" MiB ("SIZE") that can
// be opened ("LOCAL", unless "error" already holds a value). A refused check
// writes false under "output"; a passed one writes true there and the
// canonical path, percent-encoded, under "output" + ".path": the file the
// later blocks register is the one checked here, not whatever the client's
// text names by then.
//
// Refusals are logged (WARNING 1064) with the client's path escaped and
// shortened; the block sends no reply. Runs on the run's executor thread and
// waits there for the first body piece (the front-end time-out).
class HandleLocalFileBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit HandleLocalFileBlock(workflow::WorkflowContext& context);
    ~HandleLocalFileBlock() override;
    static QString blockName() { return QStringLiteral("HandleLocalFile"); }

    bool run() override;

private:
    friend class HandleLocalFileTestAccess;
    // Called with the canonical path between its checks and its open, so
    // that a test can swap the file there as a racing client would.
    static void (*s_beforeOpen)(const QByteArray& canonical);
};

} // namespace tesk::core
