/*
 * Sets, looks up and compares the PIN code kept in the credentials data file. The blocks that take
 * a code first reject malformed input, then run their comparison as a callback inside one shared
 * helper, which reserves an attempt for the client's address and settles it with what the callback
 * reports. The lookup for an existing code compares nothing and so bypasses the attempt counting.
 */
#include "core/dbadmin/pincodeblocks.h"

#include "core/config/coreconfigloader.h"
#include "core/dbadmin/dbadminoptions.h"
#include "core/dbadmin/pinattemptguard.h"
#include "core/logcategory.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresservice.h"

#include "common/foundation/log/logger.h"

#include <QtCore/QScopeGuard>

namespace tesk::core {

namespace pincode {

const QString NEW_PIN_CODE = QStringLiteral("new_pin_code");
const QString OLD_PIN_CODE = QStringLiteral("old_pin_code");
constexpr int PIN_CODE_LENGTH = 6;
const QString INVALID_PIN_CODE = QStringLiteral("Invalid / missing pin code");

// The client address the run serves, which PIN failures count against.
QString sourceOf(const workflow::WorkflowContext& context)
{
    return context.m_variables.value(QStringLiteral("source")).toString();
}

bool hasPinCodeLength(const QVariantMap& configs, const QString& key)
{
    // Counts characters of the text form and does not ask for digits: "12345" is refused, while
    // "abcdef" and the JSON number 123456 both have the right length.
    return configs.contains(key) && configs.value(key).toString().size() == PIN_CODE_LENGTH;
}

// What a check callback reports to guardedPinCheck(). With both members false nothing was guessed
// and the attempt is given back; when both are true, passed wins because it is tested first.
struct PinOutcome
{
    bool passed;
    // The PIN code given differs from a stored one: a guess that counts.
    bool mismatched;
};

// Runs a PIN check on a temporary service when the guard grants the
// client's address an attempt, and settles the attempt with its outcome; a
// check that throws compared nothing.
template<typename Check>
bool guardedPinCheck(const workflow::WorkflowContext& context, CoreConfigLoader* loader, Check check)
{
    const QString source = sourceOf(context);
    PinAttemptGuard& guard = PinAttemptGuard::instance();
    // The loader is tested before reserve(), so a missing service leaves no reservation behind
    // that nobody would settle.
    if (!loader || !guard.reserve(source))
        return false;
    // Begins as NoGuess so that an exception from the service or the check returns the attempt
    // without counting it.
    PinAttemptGuard::Outcome settled = PinAttemptGuard::Outcome::NoGuess;
    // Captures by reference and so settles with the value the variable holds on leaving the
    // function, not with the one it has here. Every exit after a granted reservation passes
    // through it.
    const auto settle = qScopeGuard([&] { guard.settle(source, settled); });
    PostgresService service(loader, true, false);
    const PinOutcome outcome = check(service);
    if (outcome.passed)
        settled = PinAttemptGuard::Outcome::Passed;
    else if (outcome.mismatched)
        settled = PinAttemptGuard::Outcome::Mismatched;
    return outcome.passed;
}

} // namespace pincode

SetPinCodeBlock::SetPinCodeBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    dbadmin::declareConfigsOption(*this);
}

bool SetPinCodeBlock::run()
{
    using namespace pincode;
    const QVariantMap configs = getBlockOptionValue(dbadmin::CONFIGS_OPTION).toMap();
    // Tested ahead of the guard, so a code of the wrong length costs the client no attempt.
    if (!hasPinCodeLength(configs, NEW_PIN_CODE)) {
        TESK_LOG(Log::WARNING, 4462, workflowLogCategory(), INVALID_PIN_CODE);
        return false;
    }
    // A null loader may be passed on as it is: guardedPinCheck() turns it into false before it
    // calls the callback.
    return guardedPinCheck(m_context, requiredService<CoreConfigLoader>(blockName()), [&](PostgresService& service) {
        // A missing old code arrives as an empty text; whether that is acceptable is for the
        // service to decide, as it depends on a code being set already.
        const bool set = service.insertPinCodeToDatFile(configs.value(NEW_PIN_CODE).toString(),
                                                        configs.value(OLD_PIN_CODE).toString());
        // The mismatch is asked of the same service object after the operation, because it
        // separates a wrong old code from other reasons for failure, which must not count as
        // guesses.
        return PinOutcome{set, service.pinCodeMismatched()};
    });
}

CheckPinCodeBlock::CheckPinCodeBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

bool CheckPinCodeBlock::run()
{
    auto* loader = requiredService<CoreConfigLoader>(blockName());
    if (!loader)
        return false;
    // No code is offered here, so there is nothing to count and the guard is not involved.
    PostgresService service(loader, true, false);
    return service.checkPinCodeExists();
}

TestPinCodeBlock::TestPinCodeBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    dbadmin::declareConfigsOption(*this);
}

bool TestPinCodeBlock::run()
{
    using namespace pincode;
    const QVariantMap configs = getBlockOptionValue(dbadmin::CONFIGS_OPTION).toMap();
    if (!hasPinCodeLength(configs, postgres::KEY_DBSERVER_PIN_CODE)) {
        TESK_LOG(Log::WARNING, 4463, workflowLogCategory(), INVALID_PIN_CODE);
        return false;
    }
    return guardedPinCheck(m_context, requiredService<CoreConfigLoader>(blockName()), [&](PostgresService& service) {
        // The same pattern as in SetPinCodeBlock: the test runs first, then the service tells
        // whether a failure was a wrong code.
        const bool passed = service.testPinCode(configs.value(postgres::KEY_DBSERVER_PIN_CODE).toString());
        return PinOutcome{passed, service.pinCodeMismatched()};
    });
}

CheckPinCodePgConnectionBlock::CheckPinCodePgConnectionBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    dbadmin::declareConfigsOption(*this);
}

bool CheckPinCodePgConnectionBlock::run()
{
    using namespace pincode;
    const QVariantMap configs = getBlockOptionValue(dbadmin::CONFIGS_OPTION).toMap();
    const QVariant given = configs.value(postgres::KEY_DBSERVER_PIN_CODE);
    // Only emptiness is refused before the guard; a code of another length goes on to the
    // comparison and counts as a wrong guess when a code is stored.
    if (given.toString().isEmpty()) {
        TESK_LOG(Log::WARNING, 4458, workflowLogCategory(), QStringLiteral("Verify PIN code failed"),
                 Log::createLogParameter(QStringLiteral("ERROR"), QStringLiteral("Invalid/Missing PIN code")));
        return false;
    }
    return guardedPinCheck(m_context, requiredService<CoreConfigLoader>(blockName()), [&](PostgresService& service) {
        // The stored code is read anew for each check, so a code changed in the meantime takes
        // effect at once.
        const QString stored =
            service.getCredentialMapFromDatFile().value(postgres::KEY_DBSERVER_PIN_CODE).toString();
        // Compared with its type: a PIN code given as a JSON number never matches.
        const bool passed = !stored.isEmpty() && given.typeId() == QMetaType::QString
            && PostgresService::samePinCode(stored, given.toString());
        if (!passed)
            TESK_LOG(Log::WARNING, 4460, workflowLogCategory(), QStringLiteral("PIN code is invalid"));
        // With a code stored, whatever did not pass counts as a guess, even a value refused for
        // its type: for a stored "482913", the number 482913 settles as Mismatched. With none
        // stored the check fails, but the attempt is given back.
        return PinOutcome{passed, !stored.isEmpty()};
    });
}

} // namespace tesk::core
