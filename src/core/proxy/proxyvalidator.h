#pragma once

#include "rest/configdb.h"

namespace tesk::rest {

// Checks "/admin/config/proxy" with every rule of
// tesk::core::ProxyManager::validateProxyConfig: "enabled" present ("Missing
// enabled field"); when it reads as true, "server" and then "port" present
// ("Missing <field> field") and well formed ("Invalid <field> field"). Other
// keys pass untested. Lives with the proxy manager in the core, whose rules
// it asks. Keeps nothing, never throws; any thread.
class ProxyValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap& value) override;
};

} // namespace tesk::rest
