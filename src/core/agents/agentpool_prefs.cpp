// AgentPool: the engine preference data of file-type, archive and
// vulnerability engines.

#include "core/agents/agentpool.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/agents/agentpool_p.h"
#include "core/engines/enginefeatures.h"
#include "core/logcategory.h"

#include <mutex>

#include <algorithm>

namespace tesk::core {

namespace {

using agentpool::text;

// Parses the JSON text anew on each call, so callers keep the map when they need it more than
// once. They check has_engine_features() first.
QVariantMap featuresOf(const protocol::AgentMsg_Engine& engine)
{
    return jsonToMap(text(engine.engine_features()));
}

// Builds one group entry. FG_TYPES and FG_TYPE_IDS run in parallel and both open with the entry
// for all types, so a group of two types gives two lists of three. A type with extensions "doc"
// and description "Word" is named "doc - Word".
QVariantMap fileTypeGroup(const QString& key, const QVariant& group)
{
    QVariantList types{QVariantMap{{enginefeatures::typeId(), enginefeatures::allTypesId()}, {QStringLiteral("name"), QStringLiteral("All Group Types")}}};
    QVariantList typeIds{enginefeatures::allTypesId()};
    for (const QVariant& type : enginefeatures::typesOf(group)) {
        const QVariantMap fields = type.toMap();
        const QString id = fields.value(enginefeatures::typeId()).toString();
        typeIds.append(id);
        // Filled one after the other, as the group lists of other services are.
        types.append(QVariantMap{{enginefeatures::typeId(), id},
                                 {QStringLiteral("name"), QStringLiteral("%1 - %2")
                                                              .arg(fields.value(enginefeatures::extensions()).toString())
                                                              .arg(fields.value(enginefeatures::description()).toString())}});
    }
    return {{QStringLiteral("name"), group.toMap().value(enginefeatures::description()).toString()},
            {enginefeatures::typeId(), key},
            {QStringLiteral("FG_TYPES"), types},
            {QStringLiteral("FG_TYPE_IDS"), typeIds}};
}

QVariantMap boolField(const QString& displayName, const QString& id)
{
    return {{QStringLiteral("type"), QStringLiteral("bool")},
            {QStringLiteral("display_name"), displayName},
            {QStringLiteral("id"), id}};
}

QVariantMap heading(const QString& displayName, const QString& id)
{
    return {{QStringLiteral("type"), QStringLiteral("statictext")},
            {QStringLiteral("display_name"), displayName},
            {QStringLiteral("id"), id}};
}

} // namespace

// Takes the groups from one agent only: the search stops after the first agent that yields a
// non-empty map, and within that agent the last file-type engine wins. An empty list is published
// too, which replaces groups published earlier.
void AgentPool::handleFGConfig()
{
    QVariantMap groups;
    for (const protocol::AgentMsg_Status& status : std::as_const(agentStatuses)) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.type() == agentpool::FILETYPE_ENGINE && engine.has_engine_features())
                groups = featuresOf(engine);
        }
        if (!groups.isEmpty())
            break;
    }
    QVariantList published;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        published.append(fileTypeGroup(it.key(), it.value()));
    // The map yields the groups in key order, so they are sorted into their display order only
    // here, after all are built.
    std::sort(published.begin(), published.end(), enginefeatures::fileTypeGroupBefore);
    publish(enginefeatures::fileTypeGroupConfigKey(), published);
}

// Combines the archive engine's conversions with the file-type engine's groups. The two may come
// from different agents, so the loop goes on until both have been found.
void AgentPool::handleArchiveConfig()
{
    // Published first so that an earlier configuration does not survive when the agents no longer
    // yield one. The filled list follows at the end only if there is something in it.
    publish(enginefeatures::avCompressionConfigKey(), QVariantList());
    QVariantMap conversions;
    QVariantMap groups;
    for (const protocol::AgentMsg_Status& status : std::as_const(agentStatuses)) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (!engine.has_engine_features())
                continue;
            if (engine.type() == agentpool::ARCHIVE_ENGINE) {
                const QVariantMap features = featuresOf(engine);
                // Written under the statusLock that the caller holds. If no archive engine reports
                // features, the previous set stays in force.
                extractionSupportedTypes = getExtractionSupportedTypes(features);
                conversions = getArchiveDSConversions(features);
            } else if (engine.type() == agentpool::FILETYPE_ENGINE) {
                groups = featuresOf(engine);
            }
        }
        // Tested after all engines of an agent, so the order of the engines within a status does
        // not matter for stopping.
        if (!conversions.isEmpty() && !groups.isEmpty())
            break;
    }
    const QVariantList config = enginefeatures::compressionConfig(conversions, groups);
    if (!config.isEmpty())
        publish(enginefeatures::avCompressionConfigKey(), config);
}

QSet<QString> AgentPool::getExtractionSupportedTypes(const QVariantMap& features)
{
    // Only a missing list leads to the default; a set that is present is returned as it is, even
    // when empty.
    return enginefeatures::extractionSupport(features).value_or(DEFAULT_EXTRACTION_SUPPORTED_TYPES);
}

QVariantMap AgentPool::getArchiveDSConversions(const QVariantMap& features)
{
    return enginefeatures::archiveConversions(features);
}

QSet<QString> AgentPool::getExtractionSupportedTypes() const
{
    std::shared_lock locker(statusLock);
    return extractionSupportedTypes;
}

// Joins the encrypted types of an archive engine with the descriptions of a file-type engine.
// There is no early exit, so the last engine visited that reports either one wins, and the two may
// belong to different agents.
void AgentPool::configRetainPassword()
{
    QVariantList encryptedTypes;
    QVariantMap groups;
    for (const protocol::AgentMsg_Status& status : std::as_const(agentStatuses)) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.type() == agentpool::ARCHIVE_ENGINE && engine.has_encrypted_supported_types())
                encryptedTypes = jsonToList(text(engine.encrypted_supported_types()));
            else if (engine.type() == agentpool::FILETYPE_ENGINE && engine.has_engine_features())
                groups = featuresOf(engine);
        }
    }

    QVariantList documentFields;
    QVariantList archiveFields;
    for (const QVariant& encrypted : std::as_const(encryptedTypes)) {
        // Both sides are lower-cased before they are compared, so a reported "ZIP" finds the type
        // id "zip".
        const QString wanted = encrypted.toString().toLower();
        for (auto group = groups.cbegin(); group != groups.cend(); ++group) {
            for (const QVariant& type : enginefeatures::typesOf(group.value())) {
                const QVariantMap fields = type.toMap();
                const QString id = fields.value(enginefeatures::typeId()).toString().toLower();
                if (id != wanted)
                    continue;
                // With description "Zip Archive", extensions "ZIP" and id "ZIP" the field reads
                // "zip archive (zip)" and gets the id "support_zip". The two-argument arg() fills
                // both places in one pass, so a "%2" inside the description stays untouched. The
                // search goes on after a match, so a type listed in two groups gives two fields.
                const QVariantMap field = boolField(
                    QStringLiteral("%1 (%2)").arg(fields.value(enginefeatures::description()).toString().toLower(),
                                                  fields.value(enginefeatures::extensions()).toString().toLower()),
                    QStringLiteral("support_%1").arg(id));
                (group.key().toUpper() == enginefeatures::archiveGroup() ? archiveFields : documentFields).append(field);
            }
        }
    }

    // A heading appears only when fields follow it, documents before archives. Streaming a list
    // into a list appends its elements, so the schema stays flat.
    QVariantList schema;
    if (!documentFields.isEmpty())
        schema << heading(QStringLiteral("Document files"), QStringLiteral("document_group")) << documentFields;
    if (!archiveFields.isEmpty())
        schema << heading(QStringLiteral("Archive files"), QStringLiteral("archive_group")) << archiveFields;
    // Keeps the schema from ever being stored empty.
    if (schema.isEmpty())
        schema.append(retainPasswordDefaultMap);

    // The schema is built before this lock is taken, so readers wait only for the assignment.
    std::unique_lock locker(retainPasswordLock);
    retainPasswordSchema = schema;
}

QVariantList AgentPool::getRetainPasswordSchema() const
{
    std::shared_lock locker(retainPasswordLock);
    return retainPasswordSchema;
}

// The two maxima are independent and may come from different engines: "120.45" and "100.60" give
// 120 hashes and 60 CVEs, returned as {60, 120}. Without a usable count the result is {0, 0}.
std::pair<quint64, quint64> AgentPool::getVulnerabilityStats() const
{
    quint64 cves = 0;
    quint64 hashes = 0;
    std::shared_lock locker(statusLock);
    for (const protocol::AgentMsg_Status& status : agentStatuses) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.type() != agentpool::VULNERABILITY_ENGINE || !engine.has_sign_count())
                continue;
            // "<hash count>.<CVE count>"
            const QStringList parts = text(engine.sign_count()).split(QLatin1Char('.'));
            if (parts.size() != 2)
                continue;
            // Each half is judged by itself, so "120.x" still counts 120 hashes.
            bool ok = false;
            const quint64 hashCount = parts.at(0).toULongLong(&ok, 10);
            if (ok)
                hashes = std::max(hashes, hashCount);
            const quint64 cveCount = parts.at(1).toULongLong(&ok, 10);
            if (ok)
                cves = std::max(cves, cveCount);
        }
    }
    return {cves, hashes};
}

bool AgentPool::isArchiveSanitizationAvailable(const QString& agentId) const
{
    bool found = false;
    // The status is held by value, so the loop below needs no lock.
    const protocol::AgentMsg_Status status = getStatusFor(agentId, &found);
    QString error = QStringLiteral("No status for agent found");
    if (found) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.type() == agentpool::ARCHIVE_ENGINE && engine.has_engine_features())
                return true;
        }
        // Also the reason logged for an agent that has no archive engine at all.
        error = QStringLiteral("Archive engine has no features");
    }
    TESK_LOG(Log::DEBUG, 2030, workflowLogCategory(), QStringLiteral("Agent has no archive engine with sanitize features"),
             Log::createLogParameter(QStringLiteral("agentId"), agentId),
             Log::createLogParameter(QStringLiteral("error"), error));
    return false;
}

} // namespace tesk::core
