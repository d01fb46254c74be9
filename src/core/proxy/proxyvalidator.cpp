/*
 * Turns the proxy manager's yes-or-no check into a message, where an empty string means valid.
 */
#include "core/proxy/proxyvalidator.h"

#include "core/proxy/proxymanager.h"

namespace tesk::rest {

QString ProxyValidator::validate(const QVariantMap& value)
{
    QString error;
    if (core::ProxyManager::validateProxyConfig(error, value, false))
        return {};
    return error;
}

} // namespace tesk::rest
