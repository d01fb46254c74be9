/*
 * Lists the workflows a caller may scan with, each with its size limit in bytes. run() resolves
 * the caller, turns the roles into a filtered rule list through the base class and writes one map
 * per rule to the output variable. maxFileSizeOf() works out the limit of one rule, and
 * largestUploadOf() the highest limit of a list.
 */
#include "core/intake/getavailableworkflowsforscanblock.h"

#include "common/foundation/util/sessioncookie.h"
#include "users/defaultworkflowoptions.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QVariantMap>

#include <algorithm>

namespace tesk::core {

namespace getavailableworkflows {

const QString RESPONSE_HEADERS_OPTION = QStringLiteral("response.headers");
const QString NEED_SESSION_COOKIE = QStringLiteral("rest.header.need_session_cookie");

// The unit in which the transfer enforces the same setting.
constexpr quint64 MIB = 1024 * 1024;

} // namespace getavailableworkflows

quint64 maxFileSizeOf(const rest::Rule& rule)
{
    // The fallback for the next line: the workflow's own value, or the default when it has none.
    // The rule's value wins over both, so a workflow with 100 under a rule with 50 gives 50 MiB,
    // 52428800 bytes.
    QVariant size = rule.workflow.optionValues.value(rest::SCAN_MAX_FILE_SIZE_KEY, rest::SCAN_MAX_FILE_SIZE_DEFAULT);
    size = rule.optionValues.value(rest::SCAN_MAX_FILE_SIZE_KEY, size);
    bool ok = false;
    const quint64 mebibytes = size.toULongLong(&ok);
    // A setting that does not read as a number gives 0.
    return ok ? mebibytes * getavailableworkflows::MIB : 0;
}

std::optional<quint64> largestUploadOf(const QList<rest::Rule>& rules)
{
    // Stays without a value for an empty list, which keeps "no rules" apart from a largest limit
    // of 0.
    std::optional<quint64> largest;
    for (const rest::Rule& rule : rules)
        largest = std::max(largest.value_or(0), maxFileSizeOf(rule));
    return largest;
}

GetAvailableWorkflowsForScanBlock::GetAvailableWorkflowsForScanBlock(workflow::WorkflowContext& context)
    : SelectWorkflowByRuleBlock(context)
{
    workflow::declareVariableName(*this);
    workflow::declareVariableName(*this, getavailableworkflows::RESPONSE_HEADERS_OPTION,
                                  workflow::BlockOption::Optional);
    // "session_id" keeps the base's declaration: it carries a session id and is logged masked.
}

GetAvailableWorkflowsForScanBlock::~GetAvailableWorkflowsForScanBlock() = default;

bool GetAvailableWorkflowsForScanBlock::run()
{
    using namespace getavailableworkflows;
    const QString output = optionText(workflow::OUTPUT_OPTION);
    const QString headersKey = optionText(RESPONSE_HEADERS_OPTION);

    QString credential;
    const rest::User user = getUser(credential, explicitSessionId(), false);
    // Roles count only when the caller presented a credential; otherwise the list is filtered for
    // no roles at all.
    const QStringList roleIds = credential.isEmpty() ? QStringList() : user.roles;

    QVariantList usable;
    for (const rest::Rule& rule : getFilteredWorkflowList(roleIds)) {
        usable.append(QVariantMap{{QStringLiteral("name"), rule.name},
                                  {QStringLiteral("max_file_size"), maxFileSizeOf(rule)}});
    }
    // Written even when empty, so later readers find a list in either case.
    m_context.insert(output, usable);

    // A credential was sent but led to user id 0. The empty cookie also needs the request to want
    // a session cookie and a variable name to put the headers under.
    if (user.id() == 0 && !headersKey.isEmpty() && m_context.m_variables.value(NEED_SESSION_COOKIE).toBool()
        && !credential.isEmpty())
        insertEmptyCookie(m_context.m_variables, headersKey);
    return true;
}

} // namespace tesk::core
