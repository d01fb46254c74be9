/*
 * Reads a scan policy from its stored item, writes its REST form and answers what a caller's roles
 * permit. The stored form and the REST form are not the same: some keys differ, and the REST form
 * leaves settings out. Both role questions match entries through one helper, and both treat an
 * empty list as no restriction.
 */
#include "rest/rule.h"

#include "rest/entitykeys.h"
#include "rest/rulekeys.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <algorithm>

namespace tesk::rest {

namespace {

const QString PREF_HASHES_KEY = QStringLiteral("pref_hashes");
const QString USER_AGENTS_KEY = QStringLiteral("user_agents");
const QString ALLOW_LOCAL_FILES_KEY = QStringLiteral("allow_local_files");
// The dot is part of the key: it is looked up whole in the item, not as a member of a nested
// "allow_local_files" map.
const QString LOCAL_PATHS_KEY = QStringLiteral("allow_local_files.local_paths");
const QString LOCAL_FILES_WHITE_LIST_KEY = QStringLiteral("allow_local_files.local_files_white_list");
const QString SCAN_ALLOWED_KEY = QStringLiteral("scan_allowed");
const QString RESULT_ALLOWED_KEY = QStringLiteral("result_allowed");
const QString& CERT_KEY = rulekey::CERT;
const QString& CERT_VALIDITY_KEY = rulekey::CERT_VALIDITY;
const QString& ALLOW_CERT_KEY = rulekey::ALLOW_CERT;
const QString& WEBHOOK_CERTIFICATE_ID_KEY = rulekey::WEBHOOK_CERTIFICATE_ID;
const QString& INCLUDE_WEBHOOK_SIGNATURE_KEY = rulekey::INCLUDE_WEBHOOK_SIGNATURE;

// The full result, shown when a rule limits nothing.
constexpr int FULL_VISIBILITY = 3;

// Whether an entry of a rule's role lists names the caller.
bool namesCaller(const QString& entry, const QStringList& roles)
{
    // With no roles only "#" matches; with roles ["7"], the entries "#", "*" and "7" all do.
    return entry == EVERYONE_NAME || (!roles.isEmpty() && entry == EVERY_ROLE) || roles.contains(entry);
}

} // namespace

Rule::Rule()
    : BaseEntity(RULE)
{
}

// Fields without a parameter, such as the certificate and webhook settings, the zone and the
// workflow, keep the defaults of a new rule.
Rule Rule::createRuleBase(const QString& name, const QString& description, const QVariantMap& optionValues,
    const QVariantMap& prefHashes, const QStringList& userAgents, bool allowLocalFiles, bool localFilesWhiteList,
    const QStringList& localPaths, const QStringList& scanAllowed, const QVariantList& resultAllowed)
{
    Rule rule;
    rule.name = name;
    rule.description = description;
    rule.optionValues = optionValues;
    rule.prefHashes = prefHashes;
    rule.userAgents = userAgents;
    rule.allowLocalFiles = allowLocalFiles;
    rule.localFilesWhiteList = localFilesWhiteList;
    rule.localPaths = localPaths;
    rule.scanAllowed = scanAllowed;
    rule.resultAllowed = resultAllowed;
    return rule;
}

// Every field read here is overwritten: an absent key resets it to empty, 0 or false rather than
// keeping the earlier value.
bool Rule::fromVariantMap(const QVariantMap& item)
{
    name = item.value(entitykey::NAME).toString();
    description = item.value(entitykey::DESCRIPTION).toString();
    optionValues = item.value(entitykey::OPTION_VALUES).toMap();
    prefHashes = item.value(PREF_HASHES_KEY).toMap();
    userAgents = item.value(USER_AGENTS_KEY).toStringList();
    // QVariant reads a text as true unless it is empty, "0" or "false", so this flag is looser
    // than the anonymous download one below.
    allowLocalFiles = item.value(ALLOW_LOCAL_FILES_KEY).toBool();
    localPaths = item.value(LOCAL_PATHS_KEY).toStringList();
    localFilesWhiteList = item.value(LOCAL_FILES_WHITE_LIST_KEY).toBool();
    scanAllowed = item.value(SCAN_ALLOWED_KEY).toStringList();
    resultAllowed = item.value(RESULT_ALLOWED_KEY).toList();
    certificate = item.value(CERT_KEY).toString();
    certificateValidity = item.value(CERT_VALIDITY_KEY).toULongLong();
    allowCertificate = item.value(ALLOW_CERT_KEY).toBool();
    webhookCertificateId = item.value(WEBHOOK_CERTIFICATE_ID_KEY).toULongLong();
    includeWebhookSignature = item.value(INCLUDE_WEBHOOK_SIGNATURE_KEY).toBool();
    // Only a real true opens it: the option guards against a stranger's fetches.
    allowAnonymousDownload = item.value(rulekey::ALLOW_ANONYMOUS_DOWNLOAD).metaType().id() == QMetaType::Bool
                          && item.value(rulekey::ALLOW_ANONYMOUS_DOWNLOAD).toBool();
    lastModified = item.value(entitykey::LAST_MODIFIED).toLongLong();
    return BaseEntity::fromVariantMap(item);
}

QVariantMap Rule::toJson() const
{
    // The two local file settings go out under short keys, not the dotted ones fromVariantMap()
    // reads, so feeding this map back would reset them.
    return QJsonObject{
        {entitykey::ID, qint64(id())},
        {entitykey::NAME, name},
        {entitykey::DESCRIPTION, description},
        {QStringLiteral("zone"), QJsonObject::fromVariantMap(zone.toJson())},
        {QStringLiteral("workflow"), QJsonObject::fromVariantMap(workflow.toJson())},
        {USER_AGENTS_KEY, QJsonArray::fromStringList(userAgents)},
        {entitykey::OPTION_VALUES, QJsonObject::fromVariantMap(optionValues)},
        {ALLOW_LOCAL_FILES_KEY, allowLocalFiles},
        {QStringLiteral("local_files_white_list"), localFilesWhiteList},
        {QStringLiteral("local_paths"), QJsonArray::fromStringList(localPaths)},
        {SCAN_ALLOWED_KEY, QJsonArray::fromStringList(scanAllowed)},
        {RESULT_ALLOWED_KEY, QJsonArray::fromVariantList(resultAllowed)},
    }
        .toVariantMap();
}

bool Rule::isRoleScanEnabled(const QStringList& roles) const
{
    // Needed ahead of the search, since any_of over an empty list is false and would shut everyone
    // out.
    if (scanAllowed.isEmpty())
        return true;
    return std::any_of(scanAllowed.cbegin(), scanAllowed.cend(),
        [&roles](const QString& entry) { return namesCaller(entry, roles); });
}

int Rule::getRoleVisibility(const QStringList& roles) const
{
    // Only an empty list means full visibility; a list that has entries but none for this caller
    // gives 0.
    if (resultAllowed.isEmpty())
        return FULL_VISIBILITY;
    int level = 0;
    for (const QVariant& element : resultAllowed) {
        const QVariantMap entry = element.toMap();
        // The highest match wins, whatever the order: with "#" at 1 and "7" at 3, roles ["7"] get
        // 3 and roles ["8"] get 1. A visibility that is no number counts as 0.
        if (namesCaller(entry.value(QStringLiteral("role")).toString(), roles))
            level = std::max(level, entry.value(QStringLiteral("visibility")).toInt());
    }
    return level;
}

} // namespace tesk::rest
