/*
 * Decides whether a restricted-mode request may be served without a session, by where the client
 * is and by what the credential record says. The address test is a plain function that the first
 * block feeds with the run's "source" and the configured networks. The second block looks at the
 * stored record alone, so a workflow can combine both conditions.
 */
#include "core/dbadmin/restrictedclientblocks.h"

#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresservice.h"

#include <QtNetwork/QHostAddress>

namespace tesk::core {

bool isRestrictedModeClient(const QString& address, const QStringList& networks)
{
    QHostAddress client;
    if (!client.setAddress(address.trimmed()))
        return false;
    bool mapped = false;
    const quint32 ipv4 = client.toIPv4Address(&mapped);
    // An IPv4-mapped IPv6 address is reduced to its IPv4 form, because isInSubnet() does not match
    // addresses of different protocols and an IPv4 network would otherwise miss it.
    if (mapped)
        client = QHostAddress(ipv4);
    if (client.isLoopback())
        return true;
    for (const QString& network : networks) {
        const std::pair<QHostAddress, int> subnet = QHostAddress::parseSubnet(network);
        // A network text that cannot be parsed yields a null address and is skipped, so it admits
        // nobody and the entries after it still apply.
        if (!subnet.first.isNull() && client.isInSubnet(subnet))
            return true;
    }
    return false;
}

CheckRestrictedClientBlock::CheckRestrictedClientBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

bool CheckRestrictedClientBlock::run()
{
    const auto* loader = requiredService<CoreConfigLoader>(blockName());
    return loader
        && isRestrictedModeClient(m_context.m_variables.value(QStringLiteral("source")).toString(),
                                  loader->restrictedModeNetworks());
}

CheckNeverRanOnDatabaseBlock::CheckNeverRanOnDatabaseBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
}

bool CheckNeverRanOnDatabaseBlock::run()
{
    auto* loader = requiredService<CoreConfigLoader>(blockName());
    if (!loader)
        return false;
    PostgresService service(loader, true, false);
    const QVariantMap record = service.getCredentialMapFromDatFile();
    // An empty map would also give an empty version and look like a core that never ran, so it is
    // ruled out first.
    return !record.isEmpty() && record.value(postgres::KEY_DBSERVER_CORE_VERSION).toString().isEmpty();
}

} // namespace tesk::core
