/*
 * Makes values and moves them among the variables of one workflow run. Apart from EmptyBlock, a
 * constructor declares the options its block takes; run() then reads them with getBlockOptionValue
 * and stores the result with m_context.insert, where later blocks find it. Options such as
 * "output", "map" and "array" hold a variable's name, not its content. Maps and lists are copied
 * out, changed and inserted again, so a throw on a wrong type leaves the variable as it was.
 * Returning false is an ordinary outcome, while exceptions report a missing key or a wrong type.
 */
#include "workflow/blocks/contextvalueblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/identifiers.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/secretmask.h"
#include "rest/configdb.h"
#include "rest/passwordcharacters.h"
#include "rest/passwordsettings.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/logcategory.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QDateTime>
#include <QtCore/QRandomGenerator>

#include <utility>

namespace tesk::workflow {

namespace {

const QString KEY_OPTION = QStringLiteral("key");
const QString DEFAULT_OPTION = QStringLiteral("default");
const QString MAP_OPTION = QStringLiteral("map");
const QString VALUE_OPTION = QStringLiteral("value");
const QString ARRAY_OPTION = QStringLiteral("array");
const QString NAME_OPTION = QStringLiteral("name");

constexpr int generatedPasswordLength = 16;

// The length of a generated password: 16 characters, or the stored policy's
// minimum where that asks for more, up to the longest minimum the policy
// route accepts. Without a store the policy is not known: 16.
int generatedLengthFor(const WorkflowContext& context)
{
    auto* store = context.m_services ? context.m_services->get<rest::ConfigDb>() : nullptr;
    if (!store)
        return generatedPasswordLength;
    // An unset or non-numeric minimum converts to 0, which the bound below lifts to 16.
    const qint64 minimum =
        store->getConfiguration(rest::passwordsetting::PATH).value(rest::passwordsetting::MINIMUM_LENGTH).toLongLong();
    // A stored minimum of 8 gives 16, 20 gives 20 and 500 gives the upper bound. Bounding happens
    // in 64 bits, so the narrowing to int cannot overflow.
    return int(qBound<qint64>(generatedPasswordLength, minimum, rest::passwordsetting::MAXIMUM_MINIMUM_LENGTH));
}

// The list held by the variable; an absent variable is an empty list.
QVariantList listVariable(const WorkflowContext& context, const QString& name)
{
    const QVariant value = context.m_variables.value(name);
    if (!value.isValid())
        return {};
    // Checked before toList(), which would turn a plain number into an empty list; a push would
    // then replace the variable's value without a word.
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        throw Exception(QStringLiteral("Variable '%1' is not a list").arg(name), 0);
    return value.toList();
}

// One character drawn uniformly from the text by the system's generator.
QChar drawFrom(const QString& characters)
{
    // bounded() excludes its argument, so 26 letters give an index from 0 to 25. The text must not
    // be empty, as there would be no valid index.
    return characters.at(qsizetype(QRandomGenerator::system()->bounded(quint32(characters.size()))));
}

} // namespace

EmptyBlock::EmptyBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

bool EmptyBlock::run()
{
    return true;
}

GenerateUuidBlock::GenerateUuidBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
}

bool GenerateUuidBlock::run()
{
    m_context.insert(getBlockOptionValue(OUTPUT_OPTION).toString(), tesk::generateDataId());
    return true;
}

GenerateTimestampBlock::GenerateTimestampBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
}

bool GenerateTimestampBlock::run()
{
    // Counted from the UTC epoch as a 64-bit integer, so the server's time zone has no influence.
    m_context.insert(getBlockOptionValue(OUTPUT_OPTION).toString(), QDateTime::currentMSecsSinceEpoch());
    return true;
}

GetValueFromMapBlock::GetValueFromMapBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    // Request bodies carry passwords and tokens under names of their own
    // ("new_password", a reset link's "t"), which no log line may show.
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
    addBlockOption(KEY_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::ConvertibleToString);
    declareVariableName(*this);
    addBlockOption(DEFAULT_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Any);
}

bool GetValueFromMapBlock::run()
{
    const QVariantMap input = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString key = getBlockOptionValue(KEY_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    // The iterator tells a missing key from one whose value is null: a null entry is copied to the
    // output and "default" is not consulted.
    const auto entry = input.constFind(key);
    if (entry != input.cend()) {
        m_context.insert(output, entry.value());
        return true;
    }
    const QVariant fallback = getBlockOptionValue(DEFAULT_OPTION);
    // Only an invalid variant counts as no default; an empty text or 0 is valid and is stored like
    // any other fallback.
    if (!fallback.isValid())
        throw RestException(400, QStringLiteral("Missing key: %1").arg(key));
    m_context.insert(output, fallback);
    return true;
}

AddValueToMapBlock::AddValueToMapBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this, MAP_OPTION);
    addBlockOption(KEY_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::ConvertibleToString);
    // The value may be a secret of the run (a generated password on its way
    // into a change), so the option log masks it.
    addBlockOption(VALUE_OPTION, BlockOption::Required,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive, BlockOption::Any);
}

bool AddValueToMapBlock::run()
{
    const QString name = getBlockOptionValue(MAP_OPTION).toString();
    const QString key = getBlockOptionValue(KEY_OPTION).toString();
    const QVariant value = getBlockOptionValue(VALUE_OPTION);
    const QVariant current = m_context.m_variables.value(name);
    // An absent variable passes, because toMap() below makes an empty map of it. Any other type
    // must stop here, or the insert would overwrite it with a map of one entry.
    if (current.isValid() && current.typeId() != QMetaType::QVariantMap)
        throw Exception(QStringLiteral("Variable '%1' is not a map").arg(name), 0);
    QVariantMap map = current.toMap();
    // Replaces an entry that has the same key: {"a": 1} with key "a" and value 2 becomes {"a": 2}.
    map.insert(key, value);
    m_context.insert(name, map);
    return true;
}

PushValueToArrayBlock::PushValueToArrayBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this, ARRAY_OPTION);
    addBlockOption(VALUE_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Any);
}

bool PushValueToArrayBlock::run()
{
    const QString name = getBlockOptionValue(ARRAY_OPTION).toString();
    const QVariant value = getBlockOptionValue(VALUE_OPTION);
    QVariantList list = listVariable(m_context, name);
    // The value goes in as one element even when it is itself a list: pushing [3, 4] onto [1, 2]
    // gives [1, 2, [3, 4]].
    list.append(value);
    m_context.insert(name, list);
    return true;
}

PopValueFromArrayBlock::PopValueFromArrayBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this, ARRAY_OPTION);
    declareVariableName(*this);
}

bool PopValueFromArrayBlock::run()
{
    const QString name = getBlockOptionValue(ARRAY_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    QVariantList list = listVariable(m_context, name);
    // An exhausted list ends a loop through the error transition, so it
    // leaves no error behind.
    if (list.isEmpty())
        return false;
    // Needs the check above, since takeLast() must not be called on an empty list. From [1, 2, 3]
    // the output gets 3 and the variable keeps [1, 2], so push and pop together work as a stack.
    const QVariant last = list.takeLast();
    m_context.insert(name, list);
    m_context.insert(output, last);
    return true;
}

SetInContextBlock::SetInContextBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this, NAME_OPTION);
    addBlockOption(VALUE_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String | BlockOption::Map);
}

bool SetInContextBlock::run()
{
    const QString name = getBlockOptionValue(NAME_OPTION).toString();
    const QVariant given = getBlockOptionValue(VALUE_OPTION);
    const bool isMap = given.typeId() == QMetaType::QVariantMap;
    // A map is kept whole because toString() would make an empty text of it. Other values become
    // text, so a later block reads the number 5 as "5".
    const QVariant value = isMap ? given : QVariant(given.toString());
    // Masking goes by the variable's name, not by what the value looks like.
    TESK_LOG(Log::DEBUG, 350, logCategory(), QStringLiteral("New variable created in context"),
             Log::createLogParameter(QStringLiteral("name"), name),
             Log::createLogParameter(QStringLiteral("value"),
                                     isSecretName(name) ? SECRET_MASK
                                                        : (isMap ? mapToJson(given.toMap()) : given.toString())),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("block"), QStringLiteral("SetInContextBlock")));
    m_context.insert(name, value);
    return true;
}

GenerateStrongPasswordBlock::GenerateStrongPasswordBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
}

bool GenerateStrongPasswordBlock::run()
{
    static const QString lower = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
    static const QString upper = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    static const QString digits = QStringLiteral("0123456789");
    // Built on the first call instead of at namespace scope, so it does not depend on the special
    // characters being initialised before this file's own globals.
    static const QString all = lower + upper + digits + rest::PASSWORD_SPECIAL_CHARACTERS;

    const int length = generatedLengthFor(m_context);
    QString password;
    password.reserve(length);
    // One character of each kind comes first, which guarantees the mix whatever the later draws
    // give. The length is at least 16, so these four always fit.
    for (const QString* kind : {&lower, &upper, &digits, &rest::PASSWORD_SPECIAL_CHARACTERS})
        password.append(drawFrom(*kind));
    // At length 16 this adds twelve characters. Each is drawn evenly over the joined text, so a
    // kind with more characters turns up more often.
    while (password.size() < length)
        password.append(drawFrom(all));
    // Fisher-Yates, so that the required kinds sit anywhere.
    for (qsizetype i = password.size() - 1; i > 0; --i) {
        // The bound is i + 1 so that a character may also stay where it is; with i alone some
        // orders could never come up. For i = 15 the draw covers positions 0 to 15.
        const auto j = qsizetype(QRandomGenerator::system()->bounded(quint32(i + 1)));
        std::swap(password[i], password[j]);
    }
    m_context.insert(getBlockOptionValue(OUTPUT_OPTION).toString(), password);
    return true;
}

} // namespace tesk::workflow
