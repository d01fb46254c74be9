#include "core/warehouse/corewarehouse.h"

#include "common/extension/outage.h"
#include "core/warehouse/warehouseinternal.h"
#include "core/warehouse/warehouselog.h"

#include "common/extension/dwpgwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"

#include <cmath>

namespace tesk::core {

namespace warehouse {

QVariantMap rangeInput(const RangeTerm& term)
{
    QVariantMap input{{dwpg::key::from(), qint64(term.from)}, {dwpg::key::view(), term.view}};
    if (!term.ruleName.isEmpty())
        input.insert(dwpg::key::ruleName(), term.ruleName);
    return input;
}

double roundedAverage(double total, double count)
{
    if (count == 0)
        return 0.0;
    return std::round(total / count);
}

void logFailure(quint64 messageId, const QString& message, const QVariant& error)
{
    TESK_LOG(Log::ERROR, messageId, warehouseLogCategory(), message,
             Log::createLogParameter(QStringLiteral("error"), error.toString()));
}


void fillRangedNumber(const QVariantList& rows, QVariantMap& result)
{
    for (const QVariant& row : rows) {
        const QVariantList columns = row.toList();
        bool ok = false;
        const qulonglong count = columns.value(1).toULongLong(&ok);
        result.insert(columns.value(0).toString(), QVariant::fromValue<qulonglong>(ok ? count : 0));
    }
}

} // namespace warehouse

CoreWareHouse::CoreWareHouse() = default;

CoreWareHouse::~CoreWareHouse() = default;

void CoreWareHouse::init(tesk::ServiceRegistry* registry)
{
    m_extensionManager = registry ? registry->get<tesk::Extension::ExtensionManager>() : nullptr;
}

bool CoreWareHouse::invoke(quint16 methodId, QVariant& input, QVariant& output)
{
    QVariantMap message{{dwpg::key::module(), dwpg::moduleName()},
                        {dwpg::key::mid(), int(methodId)},
                        {dwpg::key::input(), std::move(input)}};
    input = QVariant();
    QVariantMap answer;
    try {
        if (!m_extensionManager)
            throw tesk::Exception(QStringLiteral("Extension '%1' not found").arg(dwpg::moduleName()), 0);
        m_extensionManager->invoke(message, answer);
    } catch (const tesk::Exception& e) {
        output = e.message();
        TESK_LOG(Log::DEBUG, 4360, warehouseLogCategory(), QStringLiteral("Failed to invoke extension"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()),
                 Log::createLogParameter(QStringLiteral("input"), message),
                 Log::createLogParameter(QStringLiteral("output"), answer));
        return false;
    }
    const auto code = qint16(answer.value(dwpg::key::rc()).toInt());
    if (code >= 0) {
        output = answer.value(dwpg::key::output()).toList();
        return true;
    }
    output = answer.value(dwpg::key::error()).toString();
    return false;
}

bool CoreWareHouse::numberPerHour(quint16 methodId, const RangeTerm& term, QVariant& output)
{
    QVariant input = warehouse::rangeInput(term);
    return invoke(methodId, input, output);
}

bool CoreWareHouse::rules(QStringList& names)
{
    QVariant input = QVariantList{dwpg::key::ruleName()};
    QVariant output;
    if (!invoke(dwpg::method::RuleNames, input, output)) {
        warehouse::logFailure(4346, QStringLiteral("Failed to get rule list"), output);
        return false;
    }
    const QVariantList rows = output.toList();
    names.reserve(names.size() + rows.size());
    for (const QVariant& row : rows)
        names.append(row.toList().value(0).toString());
    return true;
}

bool CoreWareHouse::cleanupWarehouse(const QVariantMap& input, QVariant& output, QString& error)
{
    QVariant sent = input;
    if (invoke(dwpg::method::Cleanup, sent, output))
        return true;
    error = output.toString();
    // The warehouse lives on the database's server.
    TESK_LOG(Extension::besideDatabaseOutage(Log::WARNING), 4832, warehouseLogCategory(),
             QStringLiteral("Could not clean up warehouse database"),
             Log::createLogParameter(QStringLiteral("error"), error));
    return false;
}

} // namespace tesk::core
