/*
 * Looks up stored template texts by hash and writes log texts sent by callers into the server log.
 * Both blocks follow one pattern: the constructor declares the options, and run() reads them and
 * leaves its answer in the workflow context under the variable name given by the output or the
 * error option. A refused request still returns true, so the variable that was set tells the
 * outcome, not the return value. The logging block spends most of its run on the passcode: it
 * reserves an attempt with the shared guard, computes the expected code, compares, and settles the
 * attempt on leaving.
 */
#include "core/report/resulttemplateblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/hashutils.h"
#include "common/foundation/util/totpgenerator.h"
#include "core/config/coreconfigloader.h"
#include "core/dbadmin/pinattemptguard.h"
#include "core/logcategory.h"
#include "core/update/coreupdatepool.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>
#include <QtCore/QScopeGuard>
#include <QtCore/QVariantMap>

#include <cmath>
#include <exception>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace resulttemplate {

const QString HASH_OPTION = QStringLiteral("hash");
const QString ERROR_OUTPUT_OPTION = QStringLiteral("errorOutput");
const QString PASSCODE_OPTION = QStringLiteral("passcode");
const QString LOG_LEVEL_OPTION = QStringLiteral("logLevel");

const QString TEMPLATE_KEY = QStringLiteral("template");
const QString TEMPLATE_HASH_KEY = QStringLiteral("template_hash");
const QString LOG_KEY = QStringLiteral("log");
const QString STATUS_KEY = QStringLiteral("status");

const QString SCANNED_TEXT = QStringLiteral("Scanned result preference log");

// Level, message id and text stay together because each level logs under an id of its own.
struct LogChoice
{
    Log::Level level;
    quint64 id;
    QString text;
};

// The line a level selector asks for. Only a whole number from 0 to 4
// selects a level of its own; anything else, fractions too, is the catch-all.
LogChoice logChoiceOf(const QVariant& selector)
{
    // The position in this table is the selector value, so the order must stay as it is: selector
    // 3 picks the fourth entry, WARNING with id 5132.
    static const LogChoice choices[] = {
        {Log::DUMP, 5129, SCANNED_TEXT},
        {Log::DEBUG, 5130, SCANNED_TEXT},
        {Log::INFO, 5131, SCANNED_TEXT},
        {Log::WARNING, 5132, QStringLiteral("Found a warning after scanning result preference log")},
        {Log::ERROR, 5133, QStringLiteral("Found an error after scanning result preference log")},
    };
    static const LogChoice other{Log::DEBUG, 5134, SCANNED_TEXT};
    // Read as a double so that a fraction stays visible: 2.5 differs from its floor and goes to
    // the catch-all, while an integer conversion would round it to a level.
    const double value = selector.isValid() ? selector.toDouble() : 0;
    // The range test comes before the cast and keeps the index inside the five entries. With 4 the
    // result is ERROR 5133; with 5, -1 or NaN the test fails and id 5134 is used.
    if (value >= 0 && value <= 4 && std::floor(value) == value)
        return choices[int(value)];
    return other;
}

// The code of the step holding the time for the key the configuration
// names; empty when the key cannot be had, which no passcode matches.
QByteArray expectedCode(const CoreConfigLoader* loader, qint64 unixSeconds)
{
    // A missing loader and a failing key file end in the same empty result, so the caller has a
    // single case to handle.
    if (!loader)
        return {};
    // Nothing derived from the two exception types leaves this function; a key problem becomes a
    // refused passcode instead of a failed run.
    try {
        return QByteArray::fromStdString(TotpGenerator::generateTotpAt(loader->totpKeyFilePath(), unixSeconds));
    } catch (const Exception&) {
    } catch (const std::exception&) {
    }
    return {};
}

} // namespace resulttemplate

GetResultTemplateBlock::GetResultTemplateBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(resulttemplate::HASH_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    workflow::declareVariableName(*this);
    workflow::declareVariableName(*this, resulttemplate::ERROR_OUTPUT_OPTION, BlockOption::Optional);
}

// Exactly one of the two variables is written once the pool has answered, the choice resting on
// whether the text is empty.
bool GetResultTemplateBlock::run()
{
    const QString hash = getBlockOptionValue(resulttemplate::HASH_OPTION).toString();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const QString errorOutput = getBlockOptionValue(resulttemplate::ERROR_OUTPUT_OPTION).toString();
    // Without the pool nothing can be looked up: the route answers its error,
    // not an empty success.
    auto* pool = requiredService<UpdatePool>(blockName());
    if (!pool)
        return false;
    const QString text = pool->getResultTemplate(hash);
    if (text.isEmpty())
        m_context.insert(errorOutput, TEMPLATE_NOT_FOUND);
    else
        m_context.insert(output, QVariantMap{{resulttemplate::TEMPLATE_KEY, text}});
    return true;
}

SaveResultTemplateLogBlock::SaveResultTemplateLogBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    const BlockOption::Values given = BlockOption::Reference | BlockOption::Sensitive;
    addBlockOption(resulttemplate::PASSCODE_OPTION, BlockOption::Required, given, BlockOption::String);
    addBlockOption(resulttemplate::LOG_LEVEL_OPTION, BlockOption::Optional, given, BlockOption::Number);
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required, given, BlockOption::Map);
    workflow::declareVariableName(*this);
    workflow::declareVariableName(*this, resulttemplate::ERROR_OUTPUT_OPTION, BlockOption::Optional);
}

// Returns a reference to one function shared by all runs, so assigning to it replaces the time
// source for each later run.
std::function<qint64()>& SaveResultTemplateLogBlock::clock()
{
    static std::function<qint64()> seconds;
    return seconds;
}

bool SaveResultTemplateLogBlock::run()
{
    using namespace resulttemplate;
    const QString passcode = getBlockOptionValue(PASSCODE_OPTION).toString();
    const QVariant selector = getBlockOptionValue(LOG_LEVEL_OPTION);
    const QVariantMap input = getBlockOptionValue(workflow::INPUT_OPTION).toMap();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const QString errorOutput = getBlockOptionValue(ERROR_OUTPUT_OPTION).toString();

    // The route is open, so wrong passcodes count against the client: a
    // locked-out client is refused as if its code were wrong.
    const QString source = m_context.m_variables.value(QStringLiteral("source")).toString();
    PinAttemptGuard& guard = PinAttemptGuard::passcodes();
    // Asked before the code is computed, so a refused client causes no read of the key file. This
    // return comes before the scope guard exists, hence only a granted reservation is settled.
    if (!guard.reserve(source)) {
        m_context.insert(errorOutput, PASSCODE_MISMATCH);
        return true;
    }
    // Starts as NoGuess, so that leaving early because no code could be computed is not reported
    // as a wrong guess by the client.
    PinAttemptGuard::Outcome settled = PinAttemptGuard::Outcome::NoGuess;
    // Settles the reservation on every way out below, exceptions included. It captures by
    // reference and therefore reports the value settled has at that moment; settled must be
    // declared before it.
    const auto settle = qScopeGuard([&] { guard.settle(source, settled); });
    // One code is computed, for the step this second falls in. With 30-second steps, a code made
    // at second 59 belongs to step 1 and no longer matches at second 60, which is step 2.
    const qint64 now = clock() ? clock()() : QDateTime::currentSecsSinceEpoch();
    const QByteArray expected = expectedCode(requiredService<CoreConfigLoader>(blockName()), now);
    // Must stay ahead of the comparison: an empty passcode would otherwise be compared with an
    // empty expected code.
    if (expected.isEmpty()) {
        m_context.insert(errorOutput, PASSCODE_MISMATCH);
        return true;
    }
    if (!equalInConstantTime(expected, passcode.toUtf8())) {
        settled = PinAttemptGuard::Outcome::Mismatched;
        m_context.insert(errorOutput, PASSCODE_MISMATCH);
        return true;
    }
    // Set before the input is checked: a right passcode counts as passed even if the hash or the
    // log text turns out to be empty.
    settled = PinAttemptGuard::Outcome::Passed;
    const QString templateHash = input.value(TEMPLATE_HASH_KEY).toString();
    if (templateHash.isEmpty()) {
        m_context.insert(errorOutput, TEMPLATE_HASH_EMPTY);
        return true;
    }
    const QString log = input.value(LOG_KEY).toString();
    if (log.isEmpty()) {
        m_context.insert(errorOutput, TEMPLATE_LOG_EMPTY);
        return true;
    }
    // Unlike the hash and the log, an empty template text is accepted and logged as it is.
    const QString templateText = input.value(TEMPLATE_KEY).toString();

    const LogChoice choice = logChoiceOf(selector);
    TESK_LOG(choice.level, choice.id, resultPreferenceLogCategory(), choice.text,
             Log::createLogParameter(QStringLiteral("templateHash"), templateHash),
             Log::createLogParameter(QStringLiteral("template"), templateText),
             Log::createLogParameter(QStringLiteral("log"), log));
    m_context.insert(output, QVariantMap{{STATUS_KEY, TEMPLATE_LOG_SAVED}});
    return true;
}

} // namespace tesk::core
