#include "update/updatecommon.h"

#include "common/foundation/util/engineid.h"

#include <QtCore/QRegularExpression>

namespace tesk::update {

const QMap<QString, PackageState> stringToEngineState = {
    {QStringLiteral("downloading"), PackageState::downloading},
    {QStringLiteral("downloaded"), PackageState::downloaded},
    {QStringLiteral("staging"), PackageState::staging},
    {QStringLiteral("production"), PackageState::production},
    {QStringLiteral("removed"), PackageState::removed},
    {QStringLiteral("temporarily_failed"), PackageState::temporarily_failed},
    {QStringLiteral("permanently_failed"), PackageState::permanently_failed},
    {QStringLiteral("content_invalid"), PackageState::content_invalid},
    {QStringLiteral("download_failed"), PackageState::download_failed},
    {QStringLiteral("disabled"), PackageState::disabled},
    {QStringLiteral("exporting"), PackageState::exporting},
    {QStringLiteral("ready"), PackageState::ready},
};

PackageState stateStringToValue(const QString& name)
{
    return stringToEngineState.value(name, unknownPackageState);
}

QString stateValueToString(const PackageState& state)
{
    return stringToEngineState.key(state, QStringLiteral("content_invalid"));
}

namespace {

// The LIKE fragment of an interface-number run: any text between two underscores.
const QString AnyVersionRun = QStringLiteral("\\_%\\_");

// The text as a LIKE pattern that matches only itself.
void appendLiteral(QString& pattern, QStringView text)
{
    for (const QChar c : text) {
        if (c == u'\\' || c == u'%' || c == u'_')
            pattern += u'\\';
        pattern += c;
    }
}

} // namespace

QString engineIdForQuery(const QString& engineId)
{
    QString pattern;
    qsizetype from = 0;
    QRegularExpressionMatchIterator runs = engineIdVersionPattern().globalMatch(engineId);
    while (runs.hasNext()) {
        const QRegularExpressionMatch run = runs.next();
        appendLiteral(pattern, QStringView(engineId).mid(from, run.capturedStart() - from));
        pattern += AnyVersionRun;
        from = run.capturedEnd();
    }
    appendLiteral(pattern, QStringView(engineId).mid(from));
    return pattern;
}

QString engineIdExactPattern(const QString& engineId)
{
    QString pattern;
    qsizetype from = 0;
    for (qsizetype at = engineId.indexOf(ANY_INTERFACE_NUMBER); at >= 0;
         at = engineId.indexOf(ANY_INTERFACE_NUMBER, from)) {
        appendLiteral(pattern, QStringView(engineId).mid(from, at - from));
        pattern += AnyVersionRun;
        from = at + ANY_INTERFACE_NUMBER.size();
    }
    appendLiteral(pattern, QStringView(engineId).mid(from));
    return pattern;
}

QString engineIdToConfigId(const QString& engineId)
{
    return getEngineId(QString(engineId).replace(ANY_INTERFACE_NUMBER, QStringLiteral("_")));
}

QString packageAuditName(const QString& engineName, const QString& engineId)
{
    const qsizetype last = engineId.lastIndexOf(u'_');
    return engineName + QStringLiteral(" (") + (last < 0 ? engineId : engineId.mid(last + 1)) + u')';
}

} // namespace tesk::update
