#pragma once

#include "rest/baseentity.h"
#include "rest/visibility.h"
#include "rest/workflow.h"
#include "rest/zone.h"

#include <QtCore/QStringList>

namespace tesk::rest {

// In a rule's lists of roles: every caller, also one without roles.
inline const QString EVERYONE_NAME = QStringLiteral("#");
// In those lists: every caller holding at least one role.
inline const QString EVERY_ROLE = QStringLiteral("*");
// The certificate a rule names when it allows none.
inline const QString NO_CERTIFICATE_NAME = QStringLiteral("None");

// A scan policy: the workflow and zone it applies, the user agents it
// serves, which roles may scan with it and how much of a result each may
// see. Read from a stored "rule" item, whose dotted keys are flat keys; the
// rule store sets the zone and the workflow. A plain value; any thread may
// use its own copy.
class Rule : public BaseEntity
{
public:
    Rule();

    // The REST form; never the preference hashes, the certificate and
    // webhook options or the last-modified time.
    QVariantMap toJson() const override;
    // Reads the item leniently and leaves the zone and workflow alone.
    // Always true.
    bool fromVariantMap(const QVariantMap& item) override;

    static Rule createRuleBase(const QString& name, const QString& description, const QVariantMap& optionValues,
        const QVariantMap& prefHashes, const QStringList& userAgents, bool allowLocalFiles,
        bool localFilesWhiteList, const QStringList& localPaths, const QStringList& scanAllowed,
        const QVariantList& resultAllowed);

    // Whether callers with these role ids may scan with the rule. An empty
    // scan list is open to everyone.
    bool isRoleScanEnabled(const QStringList& roles) const;
    // The highest visibility the result list grants these role ids, never
    // below 0; the full result (3) when the list is empty.
    int getRoleVisibility(const QStringList& roles) const;

    QString description;
    QVariantMap optionValues;
    QVariantMap prefHashes;
    QString name;
    QStringList userAgents;
    bool allowLocalFiles = false;
    bool localFilesWhiteList = false;
    QStringList localPaths;
    // Role ids, EVERYONE_NAME or EVERY_ROLE.
    QStringList scanAllowed;
    // Maps of "role" (as in scanAllowed) and "visibility" (0 nothing, 1
    // minimum, 2 medium, 3 full).
    QVariantList resultAllowed;
    QString certificate;
    quint64 certificateValidity = 0;
    bool allowCertificate = false;
    bool includeWebhookSignature = false;
    // Callers without a credential may scan from a URL.
    bool allowAnonymousDownload = false;
    quint64 webhookCertificateId = 0;
    Zone zone;
    Workflow workflow;
    qint64 lastModified = 0;
};

} // namespace tesk::rest
