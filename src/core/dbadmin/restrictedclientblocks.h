#pragma once

#include "workflow/baseworkflowblock.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tesk::core {

// Who the restricted modes' routes (the PIN code and the database
// connection while the core runs without a database) answer without a
// session: a client on this machine, or on a network the setting
// "global/restricted_mode_networks" names; anyone else must be an
// authenticated caller with the route's right.

// Whether the client address (as the front end passes it, an IPv4 address
// possibly mapped into IPv6) is a loopback address or in one of the
// networks ("<address>/<prefix length>", tesk::parseTrustedProxies' form).
// Text that is no address is neither. Pure; any thread.
bool isRestrictedModeClient(const QString& address, const QStringList& networks);

// Passes when the run's client ("source") is a restricted-mode client of
// the core's settings; fails, logging nothing, otherwise.
class CheckRestrictedClientBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CheckRestrictedClientBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("CheckRestrictedClient"); }
    bool run() override;
};

// Passes while the credential record shows that the core never ran on a
// database (no core version recorded, which the first normal start
// writes); fails once it has, and when the record cannot be read: such a
// core takes a new database only from an authenticated caller. Run's
// thread.
class CheckNeverRanOnDatabaseBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CheckNeverRanOnDatabaseBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("CheckNeverRanOnDatabase"); }
    bool run() override;
};

} // namespace tesk::core
