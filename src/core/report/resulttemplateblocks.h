#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>

#include <functional>

namespace tesk::core {

// The texts these blocks leave under "errorOutput"; the shipped routes
// reply them as they are.
inline const QString TEMPLATE_NOT_FOUND = QStringLiteral("Template not found!");
inline const QString PASSCODE_MISMATCH = QStringLiteral("Passcode is mismatch!");
inline const QString TEMPLATE_HASH_EMPTY = QStringLiteral("Template hash for logging is empty!");
inline const QString TEMPLATE_LOG_EMPTY = QStringLiteral("Log is empty!");
inline const QString TEMPLATE_LOG_SAVED = QStringLiteral("Save log successfully!");

// The scan-result preference template the update pool keeps under "hash"
// (64 hexadecimal digits): {"template": text} under "output", or
// TEMPLATE_NOT_FOUND under "errorOutput" when the pool holds none, holds an
// empty text or its query failed (the pool logs that). Returns true once it
// has asked the pool; false, with nothing written, when the run has no
// update pool. Run's thread; it waits for the pool's thread to answer.
class GetResultTemplateBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetResultTemplateBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetResultTemplate"); }
    bool run() override;
};

// Writes a caller's log about a result preference template ("input": its
// "template_hash", "template" and "log" texts) into the server's log in the
// category "core.result_preference", at the level "logLevel" selects
// (0 DUMP 5129, 1 DEBUG 5130, 2 INFO 5131, 3 WARNING 5132, 4 ERROR 5133,
// absent 0, anything else DEBUG 5134), and leaves {"status": "Save log
// successfully!"} under "output" whether or not the level lets the line
// through.
//
// The caller proves itself with "passcode", the one-time code of the
// current 30-second step for the key in the file "internal/totp_key_file"
// names, compared in constant time; a key file that cannot be read, or a
// run without the configuration loader, refuses every passcode. Refusals,
// checked in this order, leave PASSCODE_MISMATCH, TEMPLATE_HASH_EMPTY or
// TEMPLATE_LOG_EMPTY under "errorOutput" and log nothing. Returns true on
// every path that gets its options; a missing or wrong-typed option throws
// as getBlockOptionValue() does. Run's thread.
class SaveResultTemplateLogBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SaveResultTemplateLogBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SaveResultTemplateLog"); }
    bool run() override;

private:
    friend class SaveResultTemplateLogBlockTestAccess;

    // Seconds since the epoch the codes are computed for; the system clock
    // when empty. Set before any run reads it.
    static std::function<qint64()>& clock();
};

} // namespace tesk::core
