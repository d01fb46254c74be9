#include "core/skiplist/skiplistblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/hashutils.h"
#include "core/logcategory.h"
#include "rest/configdb.h"
#include "rest/configpathlock.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QSet>

namespace tesk::core {

namespace {

const QString CONFIG_OPTION = QStringLiteral("config");
const QString USER_OPTION = QStringLiteral("user");
const QString RESULT_OPTION = QStringLiteral("result");
const QString ERROR_OPTION = QStringLiteral("error");

const QString BLACKLIST = QStringLiteral("blacklist");
const QString SKIP = QStringLiteral("skip");
const QString WHITELIST = QStringLiteral("whitelist");
// The order in which lists are indexed and searched.
const QStringList SKIP_TYPES{BLACKLIST, SKIP, WHITELIST};

void declareOptions(workflow::BaseWorkflowBlock& block, workflow::BlockOption::Type input)
{
    using workflow::BlockOption;
    block.addBlockOption(CONFIG_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    block.addBlockOption(workflow::INPUT_OPTION, BlockOption::Required, BlockOption::Reference, input);
    block.addBlockOption(USER_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    workflow::declareVariableName(block, RESULT_OPTION);
    workflow::declareVariableName(block, ERROR_OPTION);
}

template<typename... Parameters>
void logError(quint64 id, const QString& text, Parameters&&... parameters)
{
    TESK_LOG(Log::ERROR, id, workflowLogCategory(), text, std::forward<Parameters>(parameters)...);
}

// Stores the changed object; false with the reason in error when the store refuses it.
bool store(rest::ConfigDb& configuration, const QString& path, const QVariantMap& object, const QString& user,
           QString& error)
{
    QString reason;
    if (configuration.setConfiguration(path, object, user, reason))
        return true;
    error = QStringLiteral("Error while modifying configuration. %1").arg(reason);
    return false;
}

} // namespace

AddToSkipListBlock::AddToSkipListBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareOptions(*this, workflow::BlockOption::Map);
}

bool AddToSkipListBlock::run()
{
    const QString path = getBlockOptionValue(CONFIG_OPTION).toString();
    const QVariantMap request = getBlockOptionValue(workflow::INPUT_OPTION).toMap();
    const QString user = getBlockOptionValue(USER_OPTION).toString();
    const QString resultName = getBlockOptionValue(RESULT_OPTION).toString();
    const QString errorName = getBlockOptionValue(ERROR_OPTION).toString();
    auto* configuration = requiredService<rest::ConfigDb>(blockName());
    if (!configuration)
        return false;

    const rest::ConfigPathLock lock(path);
    QVariantMap object = configuration->getConfiguration(path);
    QHash<QString, QString> listOf;
    for (const QString& type : SKIP_TYPES) {
        if (!object.contains(type))
            continue;
        const QVariantMap entries = object.value(type).toMap();
        for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry)
            listOf.insert(entry.key().toUpper(), type);
    }

    QString error;
    bool accepted = true;
    bool stopped = false;
    for (auto member = request.cbegin(); member != request.cend() && !stopped; ++member) {
        const QString& type = member.key();
        if (!SKIP_TYPES.contains(type)) {
            error = QStringLiteral("Invalid skip type. Skip type must be blacklist|whitelist|skip");
            logError(4603,
                     QStringLiteral("Invalid skip type found when adding hashes to list skip-by-hash. Skip type must "
                                    "be blacklist|whitelist|skip"), Log::createLogParameter(QStringLiteral("skip type"), type));
            stopped = true;
            break;
        }
        const QVariantMap hashes = member.value().toMap();
        if (hashes.isEmpty()) {
            error = QStringLiteral("Found skip type contains no hash");
            logError(4604, QStringLiteral("Found skip type contains no hash when adding hashes to list skip-by-hash"), Log::createLogParameter(QStringLiteral("type"), type));
            stopped = true;
            break;
        }
        QVariantMap list = object.value(type).toMap();
        for (auto hash = hashes.cbegin(); hash != hashes.cend(); ++hash) {
            const QString folded = hash.key().toUpper();
            const auto listed = listOf.constFind(folded);
            if (!isValidHash(folded) || (listed != listOf.cend() && listed.value() != type)) {
                error = QStringLiteral("Invalid hash or duplicated hash found");
                logError(4605,
                         QStringLiteral("Invalid hash or duplicated hash found when adding hashes to list skip-by-hash"), Log::createLogParameter(QStringLiteral("skip type"), type),
                          Log::createLogParameter(QStringLiteral("hash"), hash.key()));
                accepted = false;
                break;
            }
            for (auto old = list.begin(); old != list.end(); ++old) {
                if (old.key().toUpper() == folded) {
                    list.erase(old);
                    break;
                }
            }
            list.insert(hash.key(), hash.value());
            listOf.insert(folded, type);
        }
        object.insert(type, list);
    }

    if (accepted && !stopped) {
        if (store(*configuration, path, object, user, error)) {
            m_context.insert(resultName, object);
            return true;
        }
        logError(4606, QStringLiteral("Error while adding hashes to list skip-by-hash"), Log::createLogParameter(QStringLiteral("error"), error));
    }
    m_context.insert(errorName, error);
    return false;
}

RemoveFromSkipListBlock::RemoveFromSkipListBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareOptions(*this, workflow::BlockOption::List);
}

bool RemoveFromSkipListBlock::run()
{
    const QString path = getBlockOptionValue(CONFIG_OPTION).toString();
    const QString user = getBlockOptionValue(USER_OPTION).toString();
    const QString resultName = getBlockOptionValue(RESULT_OPTION).toString();
    const QString errorName = getBlockOptionValue(ERROR_OPTION).toString();
    const auto fail = [&](const QString& text) {
        m_context.insert(errorName, text);
        return false;
    };

    QVariantList hashes;
    try {
        hashes = getBlockOptionValue(workflow::INPUT_OPTION).toList();
    } catch (const tesk::Exception&) {
        logError(4607, QStringLiteral("Failed to remove hash from skip list. Input data is not a list"));
        return fail(QStringLiteral("Input data must be list"));
    }
    if (hashes.isEmpty()) {
        logError(4608, QStringLiteral("Failed to remove hash from skip list. Hash list is empty"));
        return fail(QStringLiteral("Remove hash list is empty"));
    }
    QSet<QString> removals;
    for (const QVariant& hash : std::as_const(hashes)) {
        const QString text = hash.toString();
        if (hash.typeId() != QMetaType::QString || !isValidHash(text)) {
            logError(4609, QStringLiteral("Failed to remove hash from skip list. Invalid hash"), Log::createLogParameter(QStringLiteral("hash"), text));
            return fail(QStringLiteral("Invalid hash"));
        }
        removals.insert(text.toUpper());
    }
    auto* configuration = requiredService<rest::ConfigDb>(blockName());
    if (!configuration)
        return false;

    const rest::ConfigPathLock lock(path);
    QVariantMap object = configuration->getConfiguration(path);
    QMap<QString, QVariantMap> lists;
    for (const QString& type : SKIP_TYPES)
        lists.insert(type, object.value(type).toMap());
    for (const QString& hash : std::as_const(removals)) {
        bool removed = false;
        for (auto list = lists.begin(); list != lists.end() && !removed; ++list) {
            for (auto entry = list->begin(); entry != list->end(); ++entry) {
                if (entry.key().compare(hash, Qt::CaseInsensitive) == 0) {
                    list->erase(entry);
                    removed = true;
                    break;
                }
            }
        }
        if (!removed) {
            logError(4610, QStringLiteral("Failed to remove hash from skip list. Hash not found"), Log::createLogParameter(QStringLiteral("hash"), hash));
            return fail(QStringLiteral("Hash not found"));
        }
    }
    for (auto list = lists.cbegin(); list != lists.cend(); ++list)
        object.insert(list.key(), list.value());
    QString error;
    if (!store(*configuration, path, object, user, error))
        return fail(error);
    m_context.insert(resultName, object);
    return true;
}

} // namespace tesk::core
