#pragma once

#include "workflow/baseworkflowblock.h"

#include <atomic>

namespace tesk::core {

// The address a proxy test requests: the built-in update server's host.
extern const QString TEST_PROXY_URL;

// Writes the proxy manager's cached settings, decrypted and without
// "password", under "output" (a literal). Fails, writing nothing, only
// without a proxy manager in the run's services.
class GetProxyBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetProxyBlock(workflow::WorkflowContext& context);
    ~GetProxyBlock() override;
    static QString blockName() { return QStringLiteral("GetProxy"); }
    bool run() override;
};

// Saves "input" (a map; masked in the option log) through the proxy
// manager with "user" as the author (empty when absent). On refusal, or
// without a proxy manager, writes "Failed to set proxy configuration" under
// "errorOutput" and fails. Blocks the run's thread until the manager's
// thread has stored and applied the settings.
class SetProxyBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SetProxyBlock(workflow::WorkflowContext& context);
    ~SetProxyBlock() override;
    static QString blockName() { return QStringLiteral("SetProxy"); }
    bool run() override;
};

// Requests TEST_PROXY_URL through the proxy "input" describes (saved or not;
// masked in the option log), on a network client of this run only, so the
// stored and applied settings never change. Passes on a final HTTP 200 and
// when "enabled" is absent or false (then nothing is requested). Otherwise
// writes "Test connection failed. Error: <reason>" under "errorOutput",
// logs INFO 4774 and fails. Blocks the run's thread for at most 60 s.
class TestProxyBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit TestProxyBlock(workflow::WorkflowContext& context);
    ~TestProxyBlock() override;
    static QString blockName() { return QStringLiteral("TestProxy"); }
    bool run() override;

private:
    friend class TestProxyBlockTestAccess;
    static std::atomic<int> s_waitMilliseconds;
};

// Checks "input" (a reference only; masked in the option log) with the
// proxy manager's rules, only "enabled" when "set" is true; on failure
// writes the rule's text under "errorOutput" and fails. Needs no manager.
class ValidateProxyBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ValidateProxyBlock(workflow::WorkflowContext& context);
    ~ValidateProxyBlock() override;
    static QString blockName() { return QStringLiteral("ValidateProxy"); }
    bool run() override;
};

} // namespace tesk::core
