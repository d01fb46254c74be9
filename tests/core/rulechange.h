#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace coretest {

// PUT "/admin/config/rule/<id>" of a rule item as GET "/admin/config/rule"
// lists it, with one of its option values set.
struct RuleChange
{
    QString path;
    QByteArray body;
};

inline RuleChange ruleChange(QJsonObject item, const QString& option, const QJsonValue& value)
{
    QJsonObject options = item.value(QStringLiteral("option_values")).toObject();
    options.insert(option, value);
    item.insert(QStringLiteral("option_values"), options);
    const QString id = QString::number(item.value(QStringLiteral("id")).toInteger());
    // The server keeps these itself.
    item.remove(QStringLiteral("id"));
    item.remove(QStringLiteral("last_modified"));
    return {QStringLiteral("/admin/config/rule/") + id, QJsonDocument(item).toJson(QJsonDocument::Compact)};
}

} // namespace coretest
