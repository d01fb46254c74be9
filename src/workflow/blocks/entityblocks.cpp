/*
 * Lets a workflow create, read, list, change and delete stored entities. A run() turns the "type"
 * option into an entity type, finds the ConfigFeature for it in the run's ConfigDb, calls that
 * feature and puts the outcome into context variables. The helpers in entityblock hold the shared
 * steps: declaring options, looking up type and feature, and translating a refusal into variables
 * or a reply. Changing a role, or a user's roles or password, has a second stage that ends
 * sessions through the UserManager, and it comes after the change has been made.
 */
#include "workflow/blocks/entityblocks.h"
#include "workflow/blocks/entityblocks_p.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/configdb.h"
#include "rest/configfeature.h"
#include "rest/entityerror.h"
#include "rest/entitykeys.h"
#include "rest/entitytype.h"
#include "rest/user.h"
#include "users/usermanager.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"
#include "workflow/logcategory.h"

#include <cmath>

namespace tesk::workflow {

namespace entityblock {

const QString TYPE_OPTION = QStringLiteral("type");
const QString ERROR_OPTION = QStringLiteral("error");
const QString USER_OPTION = QStringLiteral("user");
const QString ENTITY_ID_OPTION = QStringLiteral("entity_id");
const QString RESPONSE_CODE_OPTION = QStringLiteral("response_code");
const QString RESPONSE_BODY_OPTION = QStringLiteral("response_body");
const QString CUSTOM_ERROR = QStringLiteral("CUSTOM");
const QString ERROR_KEY = QStringLiteral("err");
const QString RESULT_KEY = QStringLiteral("result");
const QString NOT_EXISTS_TEXT = QStringLiteral("Item does not exist");
// The keys of the error object the features refuse a deletion with.
const QString DELETE_ERROR_CODE_KEY = QStringLiteral("error_code");
// Same text as ERROR_OPTION but another role: this is a key inside the feature's error object,
// while ERROR_OPTION is a block option that names a variable.
const QString DELETE_ERROR_TEXT_KEY = QStringLiteral("error");

// The caller picks the forms: creating and deleting accept a literal type or a reference, while
// reading, listing and changing accept a reference only.
void declareType(BaseWorkflowBlock& block, BlockOption::Values forms)
{
    block.addBlockOption(TYPE_OPTION, BlockOption::Required, forms, BlockOption::String);
}

// When the option is left out, the run() methods pass an empty user name on to the feature.
void declareUser(BaseWorkflowBlock& block)
{
    block.addBlockOption(USER_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                         BlockOption::String);
}

// The type named by the option; 0 after the block's warning for any other
// text.
// The type the option "type" names; 0 after the block's warning for any
// other text.
rest::EntityType entityTypeOf(BaseWorkflowBlock& block, const QString& blockClass, int messageId)
{
    const rest::EntityType type = rest::stringToEntity(block.getBlockOptionValue(TYPE_OPTION).toString());
    if (type == 0) {
        TESK_LOG(Log::WARNING, messageId, logCategory(), QStringLiteral("Option type is invalid"),
                 Log::createLogParameter(QStringLiteral("workflow"), block.workflowId()),
                 Log::createLogParameter(QStringLiteral("block"), blockClass));
    }
    return type;
}

// Null without a store or a feature for the type.
rest::ConfigFeature* featureOf(const WorkflowContext& context, rest::EntityType type)
{
    // A missing registry, a missing store and a type without a feature all end as null, so callers
    // need a single check.
    auto* store = context.m_services ? context.m_services->get<rest::ConfigDb>() : nullptr;
    return store ? store->selectConfigFeature(type) : nullptr;
}

void reportRefusal(WorkflowContext& context, const QString& variable, const QString& error)
{
    if (rest::POSSIBLE_ERRORS.contains(error)) {
        context.insert(variable, error);
        return;
    }
    // With the variable "problem" and the text "Name taken", "problem" becomes "CUSTOM" and
    // "problem.json" becomes {"err": "Name taken"}. The second variable is written only on this
    // path, so read it only after seeing "CUSTOM".
    context.insert(variable, CUSTOM_ERROR);
    context.insert(QStringLiteral("%1.json").arg(variable), QVariantMap{{ERROR_KEY, error}});
}

std::pair<int, QVariantMap> deleteRefusal(const QString& error)
{
    const QVariantMap parsed = jsonToMap(error);
    const QVariant code = parsed.value(DELETE_ERROR_CODE_KEY);
    const bool wholeNumber = code.typeId() == QMetaType::Double || code.typeId() == QMetaType::LongLong
        || code.typeId() == QMetaType::Int;
    const double status = code.toDouble();
    // Only a whole error status is taken over. {"error_code": 409, "error": "In use"} gives 409
    // with {"err": "In use"}; a code of 200 or 404.5 falls through to 400 with the unparsed text,
    // so a refusal can't be answered as a success.
    if (wholeNumber && status >= 400 && status <= 599 && status == std::floor(status))
        return {int(status), {{ERROR_KEY, parsed.value(DELETE_ERROR_TEXT_KEY).toString()}}};
    return {400, {{ERROR_KEY, error}}};
}

} // namespace entityblock

NewEntityBlock::NewEntityBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace entityblock;
    // The map can hold a new user's password, hence the Sensitive mark.
    addBlockOption(INPUT_OPTION, BlockOption::Required,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive, BlockOption::Map);
    declareVariableName(*this);
    declareVariableName(*this, ERROR_OPTION);
    declareType(*this, BlockOption::Literal | BlockOption::Reference);
    declareUser(*this);
}

bool NewEntityBlock::run()
{
    using namespace entityblock;
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QString errorVariable = getBlockOptionValue(ERROR_OPTION).toString();
    const rest::EntityType type = entityTypeOf(*this, QStringLiteral("NewEntityBlock"), 543);
    // Leaves before anything is written, so the error variable says nothing about an unknown type;
    // the warning does.
    if (type == 0)
        return false;
    const QVariantMap input = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString user = getBlockOptionValue(USER_OPTION).toString();

    QString error;
    rest::ConfigFeature* feature = featureOf(m_context, type);
    // An id of 0 stands for failure. Without a feature the error text stays empty and is reported
    // the same way as a refusal.
    const quint64 id = feature ? feature->create(type, input, error, user) : 0;
    if (id == 0) {
        reportRefusal(m_context, errorVariable, error);
        return false;
    }
    m_context.insert(output, id);
    return true;
}

GetEntityBlock::GetEntityBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace entityblock;
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    declareVariableName(*this);
    declareType(*this, BlockOption::Reference);
}

bool GetEntityBlock::run()
{
    using namespace entityblock;
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const rest::EntityType type = entityTypeOf(*this, QStringLiteral("GetEntityBlock"), 547);
    if (type == 0)
        return false;
    const quint64 id = entityIdOf(getBlockOptionValue(INPUT_OPTION));

    rest::ConfigFeature* feature = featureOf(m_context, type);
    const QVariantMap entity = feature ? feature->get(type, id) : QVariantMap();
    // An empty map means not found, and a type without a feature ends here too.
    if (entity.isEmpty()) {
        TESK_LOG(Log::DEBUG, 549, logCategory(), QStringLiteral("No entity found for ID"),
                 Log::createLogParameter(QStringLiteral("workflow"), workflowId()),
                 Log::createLogParameter(QStringLiteral("entityId"), QString::number(id)),
                 Log::createLogParameter(QStringLiteral("block"), QStringLiteral("GetEntityBlock")));
        return false;
    }
    m_context.insert(output, entity);
    return true;
}

GetEntityListBlock::GetEntityListBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace entityblock;
    declareVariableName(*this);
    declareType(*this, BlockOption::Reference);
}

bool GetEntityListBlock::run()
{
    using namespace entityblock;
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const rest::EntityType type = entityTypeOf(*this, QStringLiteral("GetEntityListBlock"), 545);
    if (type == 0)
        return false;
    rest::ConfigFeature* feature = featureOf(m_context, type);
    // Unlike GetEntityBlock, a missing feature is no failure here: the run goes on with an empty
    // list.
    m_context.insert(output, feature ? feature->getList(type) : QVariantList());
    return true;
}

ModifyEntityBlock::ModifyEntityBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace entityblock;
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
    addBlockOption(ENTITY_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    declareVariableName(*this, ERROR_OPTION);
    declareType(*this, BlockOption::Reference);
    declareUser(*this);
}

bool ModifyEntityBlock::run()
{
    using namespace entityblock;
    const quint64 id = entityIdOf(getBlockOptionValue(ENTITY_ID_OPTION));
    const QString errorVariable = getBlockOptionValue(ERROR_OPTION).toString();
    const rest::EntityType type = entityTypeOf(*this, QStringLiteral("ModifyEntityBlock"), 542);
    if (type == 0)
        return false;
    const QVariantMap input = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString user = getBlockOptionValue(USER_OPTION).toString();

    QString error;
    rest::ConfigFeature* feature = featureOf(m_context, type);
    // The null check comes first, so a missing feature reaches reportRefusal with an empty text.
    if (!feature || !feature->modify(type, id, input, error, user)) {
        reportRefusal(m_context, errorVariable, error);
        return false;
    }

    QList<quint64> ended;
    // What counts is that the key is present, not that its value differs: sending the same roles
    // again still ends the sessions, while changing other fields leaves them alone.
    if (type == rest::USER
        && (input.contains(rest::entitykey::ROLES) || input.contains(rest::entitykey::PASSWORD)))
        ended.append(id);
    // Changes that touch no sessions finish here, so they work without a user manager.
    if (type != rest::ROLE && ended.isEmpty())
        return true;
    // Fails closed: without the manager nobody's sessions could end.
    auto* users = requiredService<rest::UserManager>(QStringLiteral("ModifyEntityBlock"));
    // The entity is already changed at this point and the error variable is not written, so a
    // false result does not mean that nothing happened.
    if (!users)
        return false;
    // Here the id is that of the role, so its holders have to be looked up. A role without holders
    // leaves the list empty and the run succeeds.
    if (type == rest::ROLE) {
        QList<rest::User> holders;
        users->getUserListForRoleId(id, holders);
        for (const rest::User& holder : holders)
            ended.append(holder.id());
    }
    bool allEnded = true;
    for (quint64 userId : ended) {
        // Declared inside the loop so that one user's error text is not taken for a failure of the
        // next. The loop goes on after a failure, so the remaining users still lose their
        // sessions.
        QString sessionError;
        users->removeSessionsByUser(userId, sessionError);
        if (sessionError.isEmpty())
            continue;
        allEnded = false;
        TESK_LOG(Log::WARNING, 3688, logCategory(), QStringLiteral("Cannot remove session id"),
                 Log::createLogParameter(QStringLiteral("workflow"), workflowId()),
                 Log::createLogParameter(QStringLiteral("id"), QString::number(userId)),
                 Log::createLogParameter(QStringLiteral("error"), sessionError));
    }
    return allEnded;
}

DeleteEntityBlock::DeleteEntityBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace entityblock;
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    declareType(*this, BlockOption::Literal | BlockOption::Reference);
    declareUser(*this);
    declareVariableName(*this, RESPONSE_CODE_OPTION, BlockOption::Optional);
    declareVariableName(*this, RESPONSE_BODY_OPTION, BlockOption::Optional);
}

bool DeleteEntityBlock::run()
{
    using namespace entityblock;
    const quint64 id = entityIdOf(getBlockOptionValue(INPUT_OPTION));
    const rest::EntityType type = entityTypeOf(*this, QStringLiteral("DeleteEntityBlock"), 541);
    const QString user = getBlockOptionValue(USER_OPTION).toString();

    QString error;
    // An unknown type does not return early as in the other blocks, because the reply variables
    // may still have to be filled; with no error text it becomes a 404.
    rest::ConfigFeature* feature = type == 0 ? nullptr : featureOf(m_context, type);
    const bool removed = feature && feature->remove(error, type, id, user);

    const QString codeVariable = getBlockOptionValue(RESPONSE_CODE_OPTION).toString();
    const QString bodyVariable = getBlockOptionValue(RESPONSE_BODY_OPTION).toString();
    // Naming just one of the two variables counts as naming neither: nothing is written and the
    // plain result is returned.
    if (codeVariable.isEmpty() || bodyVariable.isEmpty())
        return removed;
    std::pair<int, QVariantMap> reply{200, {{RESULT_KEY, QStringLiteral("Success")}}};
    // The error text alone separates the two failures: empty means there was nothing to delete,
    // otherwise deleteRefusal picks the status.
    if (!removed)
        reply = error.isEmpty() ? std::pair<int, QVariantMap>{404, {{ERROR_KEY, NOT_EXISTS_TEXT}}}
                                : deleteRefusal(error);
    m_context.insert(codeVariable, reply.first);
    m_context.insert(bodyVariable, reply.second);
    // True says that the reply is ready, not that the entity is gone; a later block has to look at
    // the code variable for that.
    return true;
}

} // namespace tesk::workflow
