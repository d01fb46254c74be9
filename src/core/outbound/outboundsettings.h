#pragma once

#include "rest/configdb.h"

namespace tesk {
class OutboundPolicy;
}

namespace tesk::core {

// The allow lists of the outbound address policy, one per client that
// fetches what a caller or a lesser right names: lists of networks,
// addresses or host names, empty by default.
inline const QString OUTBOUND_CONFIG_PATH = QStringLiteral("/admin/config/outbound");
inline const QString OUTBOUND_DOWNLOADS_KEY = QStringLiteral("downloads");
inline const QString OUTBOUND_WEBHOOKS_KEY = QStringLiteral("webhooks");
inline const QString OUTBOUND_SOURCES_KEY = QStringLiteral("sources");

// Checks "/admin/config/outbound": each key one of the three ("Missing
// validator for key: <key>" for another), each value a list of texts that
// OutboundPolicy::isAllowList accepts ("Invalid value: <key>"); a key left
// out is an empty list. Keeps nothing, never throws; any thread.
class OutboundSettingsValidator : public rest::ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

// Hands every stored change of "/admin/config/outbound" to the policy, which
// must outlive it: a list left out is empty. notify() may run on any thread.
class OutboundSettingsListener : public rest::ConfigDb::Listener
{
public:
    explicit OutboundSettingsListener(OutboundPolicy& policy);
    ~OutboundSettingsListener() override;

    void notify(const QString& key, const QVariantMap& value) override;
    QList<QString> registerFor() override;

private:
    OutboundPolicy& policy;
};

} // namespace tesk::core
