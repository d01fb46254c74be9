/*
 * Runs JSON bodies for the proxy settings through the validator and compares the message each one
 * gets, where an empty message stands for a body that passes. The checks go from enabled to server
 * to port, so a body with two faults reports the earlier one. A proxy that is off ends them after
 * enabled.
 */
#include "core/proxy/proxyvalidator.h"

#include "support/settingvalidatorcases.h"

#include <gtest/gtest.h>

#include <memory>

using testsupport::expectSettingCases;

namespace {

TEST(ProxyValidatorTest, AnEnabledProxyNeedsAServerWithoutBlanksAndAPortUpTo65535)
{
    const QString invalidServer = QStringLiteral("Invalid server field");
    const QString invalidPort = QStringLiteral("Invalid port field");
    // A port given as a string is judged by how it is written as well as by its value: "0080"
    // passes, while "08080" is refused although 8080 is in range. The upper edge is pinned by
    // 65535 against 65536. The server with a blank in it comes without a port, and the message
    // still names the server, which pins the order.
    expectSettingCases(
        QStringLiteral("/admin/config/proxy"), std::make_unique<tesk::rest::ProxyValidator>(),
        {
            {R"({"enabled": false})", {}},
            // Nothing else is looked at while the proxy is off.
            {R"({"enabled": "false", "server": "a b", "port": "x"})", {}},
            {R"({"enabled": 0, "server": ""})", {}},
            {R"({"enabled": true, "server": "proxy.example.com", "port": 8080, "username": "u",
                 "password": "secret"})",
             {}},
            {R"({"enabled": true, "server": "10.0.0.1", "port": 65535})", {}},
            {R"({"enabled": true, "server": "10.0.0.1", "port": "0"})", {}},
            {R"({"enabled": true, "server": "10.0.0.1", "port": "0080"})", {}},
            {R"({"enabled": "yes", "server": "10.0.0.1", "port": 3128})", {}},
            {"{}", QStringLiteral("Missing enabled field")},
            {R"({"server": "10.0.0.1", "port": 3128})", QStringLiteral("Missing enabled field")},
            {R"({"enabled": true})", QStringLiteral("Missing server field")},
            {R"({"enabled": true, "port": 3128})", QStringLiteral("Missing server field")},
            {R"({"enabled": true, "server": "proxy example"})", invalidServer},
            {R"({"enabled": true, "server": "", "port": 3128})", invalidServer},
            {R"({"enabled": true, "server": ["proxy"], "port": 3128})", invalidServer},
            {R"({"enabled": true, "server": "proxy\n", "port": 3128})", invalidServer},
            {R"({"enabled": true, "server": "proxy"})", QStringLiteral("Missing port field")},
            {R"({"enabled": true, "server": "proxy", "port": 65536})", invalidPort},
            {R"({"enabled": true, "server": "proxy", "port": "08080"})", invalidPort},
            {R"({"enabled": true, "server": "proxy", "port": -1})", invalidPort},
            {R"({"enabled": true, "server": "proxy", "port": ""})", invalidPort},
            {R"({"enabled": true, "server": "proxy", "port": 80.5})", invalidPort},
            {R"({"enabled": true, "server": "proxy", "port": "80\n"})", invalidPort},
            {R"({"enabled": true, "server": "proxy", "port": "http"})", invalidPort},
        });
}

} // namespace
