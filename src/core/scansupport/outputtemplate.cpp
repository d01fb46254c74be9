#include "core/scansupport/outputtemplate.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

namespace tesk::core {

namespace {

const QString SHORT_ARGUMENT = QStringLiteral("short");
const QString LONG_ARGUMENT = QStringLiteral("long");
const QString EPOCH_ARGUMENT = QStringLiteral("epoch");
const QString FULL_ARGUMENT = QStringLiteral("full");
const QString INVALID_ARGUMENT_VALUE = QStringLiteral("invalid");
const QString LOOPBACK_V6 = QStringLiteral("::1");
const QString LOOPBACK_V4 = QStringLiteral("127.0.0.1");

using Parser = QString (OutputTemplate::*)(const QString&);

const QMap<QString, Parser>& names()
{
    static const QMap<QString, Parser> table{
        {QStringLiteral("dataid"), &OutputTemplate::parseDataId},
        {QStringLiteral("original.basename"), &OutputTemplate::parseOriginalBasename},
        {QStringLiteral("original.extension"), &OutputTemplate::parseOriginalSuffix},
        {QStringLiteral("converted.extension"), &OutputTemplate::parseConvertedSuffix},
        {QStringLiteral("datetime"), &OutputTemplate::parseDateTime},
        {QStringLiteral("filetime"), &OutputTemplate::parseFileTime},
        {QStringLiteral("user"), &OutputTemplate::parseUserID},
        {QStringLiteral("client_ip"), &OutputTemplate::parseSource},
    };
    return table;
}

// A registered name, optionally "|" and an argument without "}".
const QRegularExpression& registeredPlaceholder()
{
    static const QRegularExpression pattern = [] {
        QStringList alternatives;
        for (const QString& name : names().keys())
            alternatives.append(QRegularExpression::escape(name));
        return QRegularExpression(QStringLiteral("\\$\\{(%1)(\\|([^\\}]*))?\\}").arg(alternatives.join(u'|')));
    }();
    return pattern;
}

// Any non-empty inner text up to the first "}" (not across a line break).
const QRegularExpression& anyPlaceholder()
{
    static const QRegularExpression pattern(QStringLiteral("\\$\\{(.+?)\\}"));
    return pattern;
}

} // namespace

OutputTemplate::OutputTemplate(const QString& dataId, const QString& originalFileName, const QString& convertedType,
                               const QString& convertedFileName, unsigned long long fileTime, const QString& user,
                               const QString& source, const QString& shortFileTimeFormat,
                               const QString& fullFileTimeFormat)
    : m_dataId(dataId)
    , m_originalFile(originalFileName)
    , m_convertedType(convertedType)
    , m_convertedFileName(convertedFileName)
    , m_fileTime(fileTime)
    , m_user(user)
    , m_source(source)
    , m_shortFileTimeFormat(shortFileTimeFormat)
    , m_fullFileTimeFormat(fullFileTimeFormat)
{
}

OutputTemplate::~OutputTemplate() = default;

OutputTemplate::Function OutputTemplate::function(const QString& name)
{
    return names().value(name, nullptr);
}

template<typename Value>
QString OutputTemplate::replaceEach(const QString& text, const QRegularExpression& pattern, Value&& value)
{
    QString result;
    QHash<QString, QString> replacements;
    qsizetype copied = 0;
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        result += QStringView(text).mid(copied, match.capturedStart() - copied);
        const QString whole = match.captured(0);
        auto found = replacements.constFind(whole);
        if (found == replacements.constEnd())
            found = replacements.insert(whole, value(match));
        result += *found;
        copied = match.capturedEnd();
    }
    result += QStringView(text).mid(copied);
    return result;
}

QString OutputTemplate::translateTemplate(QString text)
{
    return replaceEach(text, registeredPlaceholder(), [this](const QRegularExpressionMatch& match) {
        return (this->*function(match.captured(1)))(match.captured(3));
    });
}

QString OutputTemplate::parseDataId(const QString&)
{
    return m_dataId;
}

QString OutputTemplate::parseOriginalBasename(const QString& argument)
{
    if (argument.isEmpty() || argument == SHORT_ARGUMENT)
        return m_originalFile.baseName();
    if (argument == LONG_ARGUMENT)
        return m_originalFile.completeBaseName();
    return INVALID_ARGUMENT_VALUE;
}

QString OutputTemplate::parseOriginalSuffix(const QString& argument)
{
    if (argument.isEmpty() || argument == SHORT_ARGUMENT)
        return m_originalFile.suffix();
    if (argument == LONG_ARGUMENT)
        return m_originalFile.completeSuffix();
    return INVALID_ARGUMENT_VALUE;
}

QString OutputTemplate::parseConvertedSuffix(const QString&)
{
    const QStringList pieces = m_convertedFileName.split(u'.');
    if (m_convertedFileName.isEmpty() || pieces.size() < 2)
        return m_convertedType;
    return pieces.last();
}

QString OutputTemplate::parseDateTime(const QString& argument)
{
    if (argument == EPOCH_ARGUMENT)
        return QString::number(QDateTime::currentMSecsSinceEpoch());
    return QDateTime::currentDateTime().toString(argument.isEmpty() ? QStringLiteral("yyyy_MM_dd-hh_mm") : argument);
}

QString OutputTemplate::parseFileTime(const QString& argument)
{
    const auto milliseconds = qint64(m_fileTime);
    if (argument == EPOCH_ARGUMENT)
        return QString::number(m_fileTime);
    if (argument == FULL_ARGUMENT) {
        const QString full = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC).toString(m_fullFileTimeFormat);
        if (!full.isEmpty())
            return full;
    }
    return QDateTime::fromMSecsSinceEpoch(milliseconds).toString(m_shortFileTimeFormat);
}

QString OutputTemplate::parseUserID(const QString&)
{
    return m_user;
}

QString OutputTemplate::parseSource(const QString&)
{
    if (m_source == LOOPBACK_V6)
        m_source = LOOPBACK_V4;
    return m_source;
}

FileNameGenerator::FileNameGenerator(const QString& dataId, const QString& originalFileName,
                                     const QString& convertedType, const QString& convertedFileName,
                                     unsigned long long fileTime, const QString& user, const QString& source)
    : OutputTemplate(dataId, originalFileName, convertedType, convertedFileName, fileTime, user, source,
                     QStringLiteral("MM-dd-yyyy"), QStringLiteral("MM-dd-yyyy hh-mm-ss A t"))
{
}

FileNameGenerator::~FileNameGenerator() = default;

TextBodyGenerator::TextBodyGenerator(const QString& dataId, const QString& originalFileName,
                                     const QString& convertedType, const QString& convertedFileName,
                                     unsigned long long fileTime, const QString& user, const QString& source)
    : OutputTemplate(dataId, originalFileName, convertedType, convertedFileName, fileTime, user, source,
                     QStringLiteral("MM/dd/yyyy"), QStringLiteral("MM-dd-yyyy hh:mm:ss A t"))
{
}

TextBodyGenerator::~TextBodyGenerator() = default;

QString TextBodyGenerator::translateTemplate(QString text, const QVariantMap& values)
{
    return replaceEach(text, anyPlaceholder(), [&](const QRegularExpressionMatch& match) {
        const QString inner = match.captured(1);
        const QVariant value = values.value(inner);
        if (value.isValid())
            return value.toString();
        const QStringList pieces = inner.split(u'|');
        const Function named = function(pieces.first());
        if (!named)
            return match.captured(0);
        return (this->*named)(pieces.size() > 1 ? pieces.at(1) : QString());
    });
}

} // namespace tesk::core
