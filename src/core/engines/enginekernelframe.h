#pragma once

#include "common/foundation/log/logger.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

#include <functional>
#include <utility>

namespace tesk::workflow {
class BaseWorkflowBlock;
}

// What the engine-management blocks share around their one engine-kernel
// command: the time-out rule, the frame of a command whose outcome has
// consequences, and the synchronisation of the settings an engine reports.
// Everything here runs on the calling block's thread and throws only what
// the option reads throw.
namespace tesk::core {

class UpdatePool;

namespace enginekernel {

// The option every one of these blocks takes its kernel time-out from.
inline const QString TIMEOUT_OPTION = QStringLiteral("timeout");
// The variable a failed test leaves for the blocks that put packages back.
inline const QString ENGINE_STATE_VARIABLE = QStringLiteral("engine.state");
// The user settings stored on an engine's behalf are recorded for.
inline const QString SYSTEM_USER = QStringLiteral("system");

// The options of the engine kernel's test: "engine", "engine_version",
// then stateOption when it is not empty (a referenced text), "retry",
// "timeout" and "output".
inline const QString ENGINE_OPTION = QStringLiteral("engine");
inline const QString ENGINE_VERSION_OPTION = QStringLiteral("engine_version");
void declareTestOptions(workflow::BaseWorkflowBlock& block, const QString& stateOption = QString());

// The kernel's time-out in milliseconds for a number of minutes: the value
// as a single-precision number, cut to whole minutes, times 60000, clamped
// to 0 ... 2147483647 (a negative or unreadable value gives 0).
int kernelTimeout(const QVariant& minutes);
// kernelTimeout() of the block's "timeout" option.
int timeoutOption(workflow::BaseWorkflowBlock& block);

// The kernel's negative result code in a failed command's output; 0 when the
// module gave no answer (the kernel was not reached).
int failureCode(const QVariantMap& output);
// Whether a failed command's output holds the kernel's answer: without one
// the kernel was not reached, and nothing about the package is known.
bool kernelAnswered(const QVariantMap& output);

// One message of the frame.
struct FrameMessage
{
    quint64 id = 0;
    QString text;
};

// The messages of a kernel command whose outcome has consequences.
struct FrameMessages
{
    FrameMessage success;    // DEBUG, once the success is settled
    FrameMessage failure;    // DEBUG, before the failure's consequences
    FrameMessage warning;    // WARNING, once they are done
};

// Writes the message in "core.workflow" when the logger takes its id at
// that level; parameters() runs only then.
void logMessage(Log::Level level, const FrameMessage& message,
                const std::function<QList<Log::LogParameter>()>& parameters);

// Settles a kernel command's outcome: on success settleSuccess() and then
// the success message; on failure the failure message, settleFailure() and
// the warning. parameters() gives every message's parameters. A settle step
// answers false when it could not be done (a service was missing); the
// frame's answer is the command's result and false after such a step, and
// a success whose step failed writes no success message.
bool settleOutcome(bool succeeded, const FrameMessages& messages,
                   const std::function<QList<Log::LogParameter>()>& parameters,
                   const std::function<bool()>& settleSuccess, const std::function<bool()>& settleFailure);

// The block's workflow id and class name as the frame's messages name them.
QList<Log::LogParameter> blockParameters(const workflow::BaseWorkflowBlock& block, const QString& className);

// Stores what the engine reported after a successful load or test
// (output: the kernel's "config" and "schema"), where it differs from the
// stored settings (configuration, schema as UpdatePool::getEngineConfiguration
// gives them), for SYSTEM_USER. Without a schema on either side nothing is
// stored. The reported schema counts as changed when it differs, in the form
// the pool hands out, from the stored one; then it is stored and the
// configuration with it. Otherwise the configuration is stored when it
// changed: as maps when both are JSON objects, as texts when not. An entry
// the output lacks is never stored, so a kernel that reports nothing cannot
// wipe the settings. Refused stores are ignored.
void synchroniseSettings(UpdatePool& pool, const QString& engineId, const QVariantMap& output,
                         const std::pair<QString, QString>& stored);

} // namespace enginekernel
} // namespace tesk::core
